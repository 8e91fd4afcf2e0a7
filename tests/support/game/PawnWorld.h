// A paired character's pawn in the engine's layouts, as the movement entries reach it: its
// controller, movement and state components, weapons component, mesh with an animation instance and
// linked layers (locomotion, standing, sneaking, melee, spell cast), and the blueprint functions the
// mirrored actions call. Every function call is recorded as a line; answers are settable.
#pragma once

#include <Unreal/Core/HAL/UnrealMemory.hpp>
#include <Unreal/FProperty.hpp>
#include <Unreal/NameTypes.hpp>
#include <Unreal/Property/FBoolProperty.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hly/standin/ue4ss.h"
#include "hly/text.h"

namespace hly::test {

// The constructor registers the classes and their functions with the world builder; Spawn and
// Dress then create objects of those classes and link them through their properties. The function
// handlers capture `this` and read the public members at call time, so a test can change an answer
// between two calls. The world must therefore stay alive at the same address as long as its
// functions can be called. Properties are reached by name through At, not by fixed offsets.
class PawnWorld {
 public:
  using UObject = RC::Unreal::UObject;
  using UClass = RC::Unreal::UClass;
  using Kind = hly::standin::ue::PropertyKind;
  using Spec = hly::standin::ue::PropertySpec;

  // Plain pointers to objects the builder made. The five layer pointers, Locomotion to SpellCast,
  // stay null when the pawn is dressed without layers.
  struct Parts {
    UObject* Pawn = nullptr;
    UObject* Controller = nullptr;
    UObject* Movement = nullptr;
    UObject* State = nullptr;
    UObject* CharacterMovement = nullptr;
    UObject* Weapons = nullptr;
    UObject* Mesh = nullptr;
    UObject* Anim = nullptr;
    UObject* Locomotion = nullptr;
    UObject* Standing = nullptr;
    UObject* Sneaking = nullptr;
    UObject* Melee = nullptr;
    UObject* SpellCast = nullptr;
  };

  // What the pawn's functions answer.
  bool Ragdolling = false;
  // Answers the pawn's IsWeaponDrawn, while CompWeaponDrawn answers the weapons component's
  // function of the same name. The two can disagree, and neither changes when a draw is requested.
  bool WeaponDrawn = false;
  bool CompWeaponDrawn = false;
  // What GetCurrentActiveMontage answers for every animation instance of this world. Montage_Play
  // does not set it, so a test that needs a playing montage assigns it, together with
  // MontagePosition.
  UObject* ActiveMontage = nullptr;
  float MontagePosition = 0;
  // The place of pawns that have none of their own. K2_SetActorLocation and K2_SetActorRotation
  // write here too, so moving one such pawn moves the others. In Rotation, index 1 is the yaw.
  double Location[3] = {};
  double Rotation[3] = {};
  // When false no lines are added, but functions still answer, move pawns and throw as set.
  bool Record = true;
  // The throw comes before the recording, so a failed call leaves no line.
  bool ThrowingActions = false;  // the parameterless pawn functions throw
  bool ThrowingLocation = false;  // K2_GetActorLocation throws
  // Lines in call order, in the form "<object name> <text>", kept until TakeCalls or TakeActions
  // empties the list.
  std::vector<std::string> Calls;

  // pawnParent: the pawn class's parent (an engine actor class where the code asks IsA).
  explicit PawnWorld(hly::standin::ue::WorldBuilder& build, UClass* pawnParent = nullptr) : build_(build) {
    UObject* script = build_.Package(u"/Script/Plinth");
    // Structs of 24 bytes hold three doubles, the same size the location and rotation handlers
    // copy.
    controller_ = build_.Class(script, u"PairedController", nullptr,
                               {BitSpec(u"bAllowStrafe"), Struct(u"ControlRotation", 24)});
    movement_ = build_.Class(script, u"PairedPawnMovement", nullptr,
                             {Struct(u"DirectionalAxis", 24), {u"DirectionalAxisLength", Kind::Float}, BitSpec(u"bWantsToRun"),
                              BitSpec(u"bOrientRotationToMovement"), BitSpec(u"bUseControllerDesiredRotation"),
                              Struct(u"RotationRate", 24), {u"AnalogInputModifier", Kind::Float},
                              {u"CurrentGait", Kind::Name}, Struct(u"Velocity", 24), Struct(u"Acceleration", 24)});
    // The state flags are all single-bit bools, so tests should go through Bit and SetBit, which
    // apply the mask, instead of writing whole bytes.
    std::vector<Spec> states;
    for (const char16_t* name : {u"bIsRunning", u"bIsSneaking", u"bIsSwimming", u"bIsJumping", u"bIsBlocking",
                                 u"bIsStaggered", u"bIsFalling", u"bIsDodging", u"bHasTorchEquipped"}) {
      states.push_back(BitSpec(name));
    }
    state_ = build_.Class(script, u"CorvaleActorStatePairing", nullptr, states);
    crouch_ = build_.Class(script, u"CharacterMovementComponent", nullptr, {BitSpec(u"bWantsToCrouch")});
    weapons_ = build_.Class(script, u"WeaponsPairing", nullptr, {});
    // Recorded under the component's name: a dressed pawn gives "Weapons IsWeaponDrawn", while the
    // pawn's own function gives the pawn's name.
    build_.Function(weapons_, u"IsWeaponDrawn", {{u"ReturnValue", Kind::Bool}},
                    [this](UObject* self, void* parms) { Answer(self, "IsWeaponDrawn", parms, CompWeaponDrawn); },
                    u"ReturnValue");
    build_.Function(weapons_, u"SetWeaponDrawn", {{u"bDrawn", Kind::Bool}}, [this](UObject* self, void* parms) {
      // Checking Record here saves formatting a line that Note would drop anyway. CompWeaponDrawn
      // is left as it was, so the request alone does not change the answer.
      if (Record) Note(self, fmt::format("SetWeaponDrawn {}", *static_cast<bool*>(parms)));
    });

    std::vector<Spec> anim;
    for (const char16_t* name : {u"bAttackingRequest", u"bCastingRequest", u"bRecoilingRequest", u"bDodgingRequest",
                                 u"bIsStaggered", u"bCanExitBlock", u"bCanExitAttack", u"bIsUsingFullBody",
                                 u"bForceExitEquip"}) {
      anim.push_back(BitSpec(name));
    }
    // Layer classes are plain object pointers; the constructor and Dress leave them unassigned, so
    // a test that needs one sets it with SetObject.
    for (const char16_t* name : {u"SpellCastAnimLayerClass", u"BlockAnimLayerClass", u"RecoilAnimLayerClass",
                                 u"StaggerAnimLayerClass", u"DodgeAnimLayerClass", u"GetUpAnimLayerClass",
                                 u"InAirAnimLayerClass", u"TorchAnimLayerClass", u"ShieldHandPoseAnimLayerClass"}) {
      anim.push_back({name, Kind::Object});
    }
    for (const char16_t* name : {u"AttackingTags", u"BlockingTags", u"EquipUnequipTags"}) anim.push_back(Struct(name, 32));
    anim_ = build_.Class(script, u"CorvalePawnAnimInstance", nullptr, anim);
    // The return value is the sole parameter and so lies at the start of the block. This query and
    // Montage_GetPosition leave no line in Calls.
    build_.Function(anim_, u"GetCurrentActiveMontage", {{u"ReturnValue", Kind::Object}},
                    [this](UObject*, void* parms) { std::memcpy(parms, &ActiveMontage, sizeof ActiveMontage); },
                    u"ReturnValue");
    // The montage pointer fills the first 8 bytes, so the float answer goes to offset 8.
    build_.Function(anim_, u"Montage_GetPosition", {{u"Montage", Kind::Object}, {u"ReturnValue", Kind::Float}},
                    [this](UObject*, void* parms) { std::memcpy(static_cast<char*>(parms) + 8, &MontagePosition, 4); },
                    u"ReturnValue");
    // The offsets are spelled out because the handler reads the block by number: the byte at 12 is
    // followed by padding up to the float at 16. Changing an offset here means changing the
    // matching Get below.
    build_.Function(anim_, u"Montage_Play",
                    {{u"MontageToPlay", Kind::Object, 0}, {u"InPlayRate", Kind::Float, 8},
                     {u"ReturnValueType", Kind::UInt8, 12}, {u"InTimeToStartMontageAt", Kind::Float, 16},
                     {u"bStopAllMontages", Kind::Bool, 20}, {u"ReturnValue", Kind::Float, 24}},
                    [this](UObject* self, void* parms) {
                      auto* p = static_cast<std::uint8_t*>(parms);
                      // With a montage named Swing the line reads "Anim Montage_Play Swing rate=1
                      // start=0 stopAll=1". The bool is read as a byte and so prints as a number.
                      if (Record) Note(self, fmt::format("Montage_Play {} rate={} start={} stopAll={}", NameOf(Get<UObject*>(p, 0)),
                                             Get<float>(p, 8), Get<float>(p, 16), p[20]));
                    },
                    u"ReturnValue");
    // An 8-byte name follows the asset pointer, then six 4-byte values from 16 to 39, which puts
    // the returned object pointer at 40 on an 8-byte boundary. The handler records the arguments
    // and writes no montage back.
    build_.Function(anim_, u"PlaySlotAnimationAsDynamicMontage",
                    {{u"Asset", Kind::Object, 0}, {u"SlotNodeName", Kind::Name, 8}, {u"BlendInTime", Kind::Float, 16},
                     {u"BlendOutTime", Kind::Float, 20}, {u"InPlayRate", Kind::Float, 24}, {u"LoopCount", Kind::Int32, 28},
                     {u"BlendOutTriggerTime", Kind::Float, 32}, {u"InTimeToStartMontageAt", Kind::Float, 36},
                     {u"ReturnValue", Kind::Object, 40}},
                    [this](UObject* self, void* parms) {
                      auto* p = static_cast<std::uint8_t*>(parms);
                      if (Record) Note(self, fmt::format("PlaySlot {} slot={} blend={}/{} rate={} loops={} trigger={} start={}",
                                             NameOf(Get<UObject*>(p, 0)),
                                             hly::U8(Get<RC::Unreal::FName>(p, 8).ToString()), Get<float>(p, 16),
                                             Get<float>(p, 20), Get<float>(p, 24), Get<std::int32_t>(p, 28),
                                             Get<float>(p, 32), Get<float>(p, 36)));
                    },
                    u"ReturnValue");

    std::vector<Spec> locomotion{BitSpec(u"bIsLayerActive"), BitSpec(u"bIsMoving"), BitSpec(u"bCanUseOrientationWarping"),
                                 BitSpec(u"bIsStartCompleted"), BitSpec(u"bCanFootLock")};
    for (const char16_t* name : {u"CurrentOrientationAngle", u"StartPoseAlpha", u"LeanPoseAlpha", u"LeanVertical",
                                 u"LeanHorizontal", u"UpperBodyAngle", u"HorizontalSpeed", u"VerticalSpeed",
                                 u"StrideScale", u"ClampedAxis", u"MinMaxForwardAngle", u"MinMaxBackwardAngle",
                                 u"CombatLeanVertical", u"CombatLeanHorizontal"}) {
      locomotion.push_back({name, Kind::Float});
    }
    locomotion.push_back(Struct(u"StrideDirection", 24));
    locomotion_ = build_.Class(script, u"EnhancedLocomotionSystemLayer_C", nullptr, locomotion);
    // Standing and sneaking layers carry the same two property names in separate classes, so a
    // lookup has to use the class of the object at hand.
    standing_ = build_.Class(script, u"EnhancedLocomotionStandingLayer_C", nullptr,
                             {{u"LocomotionSpeed", Kind::Float}, {u"LocomotionPlayRate", Kind::Float}});
    sneaking_ = build_.Class(script, u"EnhancedLocomotionSneakingLayer_C", nullptr,
                             {{u"LocomotionSpeed", Kind::Float}, {u"LocomotionPlayRate", Kind::Float}});
    // LayerData is an array of objects. Its -1 stands where other specs give a fixed offset, the
    // same default that Struct uses. Dress fills the array with one entry.
    melee_ = build_.Class(script, u"MeleeAttackLayer_C", nullptr,
                          {{u"AnimLayerPlayRate", Kind::Float}, {u"AnimLayerIndex", Kind::Int32},
                           BitSpec(u"bIsPlayingPowerAttackMontage"), {u"LayerData", Kind::Array, -1, 1, nullptr, nullptr, Kind::Object}});
    spellCast_ = build_.Class(script, u"SpellCastLayer_C", nullptr, {});
    mesh_ = build_.Class(script, u"PawnMesh", nullptr,
                         {{u"AnimScriptInstance", Kind::Object}, {u"LinkedInstances", Kind::Array, -1, 1, nullptr, nullptr, Kind::Object}});

    // The object properties from Controller to Mesh are what Dress fills; until then a spawned
    // pawn is not linked to its parts.
    std::vector<Spec> pawn{{u"Controller", Kind::Object},
                           BitSpec(u"bUseControllerRotationYaw"),
                           Struct(u"ControlInputVector", 24),
                           Struct(u"LastControlInputVector", 24),
                           {u"TurnInPlaceAngleThreshold", Kind::Float},
                           {u"ActorForwardPoseOffset", Kind::Float},
                           Struct(u"LookAtPoint", 24),
                           {u"YawRotationDelta", Kind::Float},
                           BitSpec(u"bUseRotationSpeedCurve"),
                           {u"PairedPawnMovementComponent", Kind::Object},
                           {u"CorvaleActorStatePairingComponent", Kind::Object},
                           {u"CharacterMovement", Kind::Object},
                           {u"WeaponsPairingComponent", Kind::Object},
                           {u"Mesh", Kind::Object},
                           {u"CorvaleAnimAction", Kind::UInt8},
                           BitSpec(u"bInCombatStance"),
                           Struct(u"GameplayTags", 32),
                           Struct(u"AnimTags", 32),
                           Struct(u"LastAnimTags", 32)};
    // Created with the finished property list; the functions are registered on the class
    // afterwards, and later Spawn calls make objects of it.
    pawn_ = build_.Class(script, u"VPairedCharacter", pawnParent, pawn);
    build_.Function(pawn_, u"IsRagdolling", {{u"ReturnValue", Kind::Bool}},
                    [this](UObject* self, void* parms) { Answer(self, "IsRagdolling", parms, Ragdolling); }, u"ReturnValue");
    build_.Function(pawn_, u"IsWeaponDrawn", {{u"ReturnValue", Kind::Bool}},
                    [this](UObject* self, void* parms) { Answer(self, "IsWeaponDrawn", parms, WeaponDrawn); }, u"ReturnValue");
    build_.Function(pawn_, u"K2_GetActorLocation", {Struct(u"ReturnValue", 24)},
                    [this](UObject* self, void* parms) {
                      // Throws before the answer is written or copied, standing for a pawn whose
                      // location can no longer be read.
                      if (ThrowingLocation) throw std::runtime_error("root component lost");
                      std::memcpy(parms, LocationOf(self), 24);
                    },
                    u"ReturnValue");
    build_.Function(pawn_, u"K2_GetActorRotation", {Struct(u"ReturnValue", 24)},
                    [this](UObject* self, void* parms) { std::memcpy(parms, RotationOf(self), 24); }, u"ReturnValue");
    // The hit result takes 136 bytes from offset 32, which puts bTeleport at 168 and the return
    // value at 169. The handler below reads 24 and 168 by number, so the two must change together.
    build_.Function(pawn_, u"K2_SetActorLocation",
                    {Struct(u"NewLocation", 24, 0), {u"bSweep", Kind::Bool, 24}, Struct(u"SweepHitResult", 136, 32),
                     {u"bTeleport", Kind::Bool, 168}, {u"ReturnValue", Kind::Bool, 169}},
                    [this](UObject* self, void* parms) {
                      auto* p = static_cast<std::uint8_t*>(parms);
                      double* at = LocationOf(self);
                      // The move takes effect even with Record off, and the next
                      // K2_GetActorLocation answers the new place.
                      std::memcpy(at, p, 24);
                      if (Record) Note(self, fmt::format("K2_SetActorLocation {},{},{} sweep={} teleport={}", at[0], at[1],
                                             at[2], p[24], p[168]));
                    },
                    u"ReturnValue");
    // After the 24 bytes of rotation come two single-byte bools, at 24 and 25.
    build_.Function(pawn_, u"K2_SetActorRotation",
                    {Struct(u"NewRotation", 24, 0), {u"bTeleportPhysics", Kind::Bool, 24}, {u"ReturnValue", Kind::Bool, 25}},
                    [this](UObject* self, void* parms) {
                      auto* p = static_cast<std::uint8_t*>(parms);
                      double* turn = RotationOf(self);
                      std::memcpy(turn, p, 24);
                      // The whole rotation is stored, but the line shows just the yaw; pitch and
                      // roll have to be checked through RotationOf.
                      if (Record) Note(self, fmt::format("K2_SetActorRotation yaw={} teleport={}", turn[1], p[24]));
                    },
                    u"ReturnValue");
    // Records the request and leaves WeaponDrawn unchanged; a test that expects the weapon to come
    // out sets that answer itself.
    build_.Function(pawn_, u"SendDrawWeaponSwitch", {{u"bDraw", Kind::Bool}}, [this](UObject* self, void* parms) {
      if (Record) Note(self, fmt::format("SendDrawWeaponSwitch {}", *static_cast<bool*>(parms)));
    });
    build_.Function(pawn_, u"SendBlock", {{u"Amount", Kind::Float}}, [this](UObject* self, void* parms) {
      if (Record) Note(self, fmt::format("SendBlock {}", *static_cast<float*>(parms)));
    });
    build_.Function(pawn_, u"SendPuppetAnimAction", {{u"Action", Kind::UInt8}}, [this](UObject* self, void* parms) {
      if (Record) Note(self, fmt::format("SendPuppetAnimAction {}", *static_cast<std::uint8_t*>(parms)));
    });
    // These five take no parameters, so one handler serves them. Each handler keeps its own copy
    // of the text, because the local string ends with its loop pass.
    for (const char16_t* name : {u"SendRecoil", u"SendStagger", u"SendDodge", u"SwitchToCombatMoveset",
                                 u"SwitchToPassiveMoveset"}) {
      const std::string text = hly::U8(std::u16string_view(name));
      build_.Function(pawn_, name, {}, [this, text](UObject* self, void*) {
        if (ThrowingActions) throw std::runtime_error("montage slot missing");
        Note(self, text);
      });
    }
  }

  // A pawn with every part; its linked layers in the mesh's array in the given order.
  Parts Spawn(const std::u16string& name, bool withLayers = true) { return Dress(build_.Object(pawn_, name), name, withLayers); }
  // Gives a pawn of this world's class (one the game spawned elsewhere) every part.
  Parts Dress(UObject* pawn, const std::u16string& name, bool withLayers = true) {
    // The controller is named after the pawn, such as "HeroController" for "Hero", but the
    // components have fixed names. With several pawns, a line from a component or animation
    // instance does not tell whose it is.
    Parts parts;
    parts.Pawn = pawn;
    parts.Controller = build_.Object(controller_, name + u"Controller");
    parts.Movement = build_.Object(movement_, u"Movement", parts.Pawn);
    parts.State = build_.Object(state_, u"State", parts.Pawn);
    parts.CharacterMovement = build_.Object(crouch_, u"CharacterMovement", parts.Pawn);
    parts.Weapons = build_.Object(weapons_, u"Weapons", parts.Pawn);
    parts.Mesh = build_.Object(mesh_, u"Mesh", parts.Pawn);
    parts.Anim = build_.Object(anim_, u"Anim", parts.Mesh);
    // Creating a part under the pawn does not link it; code that follows properties finds it
    // through these pointers. The pawn must therefore have the properties of pawn_, by being of
    // that class or derived from it.
    SetObject(parts.Pawn, pawn_, u"Controller", parts.Controller);
    SetObject(parts.Pawn, pawn_, u"PairedPawnMovementComponent", parts.Movement);
    SetObject(parts.Pawn, pawn_, u"CorvaleActorStatePairingComponent", parts.State);
    SetObject(parts.Pawn, pawn_, u"CharacterMovement", parts.CharacterMovement);
    SetObject(parts.Pawn, pawn_, u"WeaponsPairingComponent", parts.Weapons);
    SetObject(parts.Pawn, pawn_, u"Mesh", parts.Mesh);
    SetObject(parts.Mesh, mesh_, u"AnimScriptInstance", parts.Anim);
    if (withLayers) {
      parts.Locomotion = build_.Object(locomotion_, u"Locomotion", parts.Anim);
      parts.Standing = build_.Object(standing_, u"Standing", parts.Anim);
      parts.Sneaking = build_.Object(sneaking_, u"Sneaking", parts.Anim);
      parts.Melee = build_.Object(melee_, u"Melee", parts.Anim);
      parts.SpellCast = build_.Object(spellCast_, u"SpellCast", parts.Anim);
      // The array order is fixed: Locomotion at index 0, then Standing, Sneaking, Melee and
      // SpellCast at 4. Without layers the array is left as the object was created.
      SetObjectArray(parts.Mesh, mesh_, u"LinkedInstances",
                     {parts.Locomotion, parts.Standing, parts.Sneaking, parts.Melee, parts.SpellCast});
      // A single entry, itself an object of the melee layer class, named Combo and created under
      // the layer.
      SetObjectArray(parts.Melee, melee_, u"LayerData", {build_.Object(melee_, u"Combo", parts.Melee)});
    }
    return parts;
  }

  // An object array property pointed at storage this world keeps (never freed by the engine).
  void SetObjectArray(UObject* object, UClass* cls, const char16_t* name, std::vector<UObject*> items,
                      std::int32_t num = -1, std::int32_t max = -1) {
    // Engine memory: the engine frees an object's arrays with the object.
    struct {
      // Matches the engine's array header: a data pointer followed by two 32-bit counts, 16 bytes
      // in all, copied as a block both ways.
      UObject** Data;
      std::int32_t Num;
      std::int32_t Max;
    } array{};
    // Reads the current header first, so that setting the same property twice frees the earlier
    // buffer. The object's memory must hold a valid or zeroed array here.
    std::memcpy(&array, At(object, cls, name), sizeof array);
    if (array.Data != nullptr) RC::Unreal::FMemory::Free(array.Data);
    // Allocated with the engine's allocator to match the Free above; memory from new or a vector
    // could not be released that way. An empty list stores a null pointer.
    array.Data = items.empty() ? nullptr
                               : static_cast<UObject**>(RC::Unreal::FMemory::Realloc(
                                     nullptr, items.size() * sizeof(UObject*), alignof(UObject*)));
    if (!items.empty()) std::memcpy(array.Data, items.data(), items.size() * sizeof(UObject*));
    // num and max can make the header disagree with the storage: two items with num = 0 look like
    // an empty array that still has room for two. A negative value means the item count.
    array.Num = num >= 0 ? num : static_cast<std::int32_t>(items.size());
    array.Max = max >= 0 ? max : static_cast<std::int32_t>(items.size());
    std::memcpy(At(object, cls, name), &array, sizeof array);
  }
  // Stores the bare pointer over the old one; the object it replaces is neither released nor
  // changed.
  void SetObject(UObject* object, UClass* cls, const char16_t* name, UObject* value) {
    std::memcpy(At(object, cls, name), &value, sizeof value);
  }
  // A property's memory on an object of one of this world's classes.
  template <typename T = std::uint8_t>
  T* Field(UObject* object, const char16_t* name) {
    // Looks the property up on the object's own class, so it also finds what a derived class adds.
    // T is not checked against the property's type; the caller has to match them.
    return reinterpret_cast<T*>(At(object, object->GetClassPrivate(), name));
  }
  bool Bit(UObject* object, const char16_t* name) {
    auto* property = static_cast<RC::Unreal::FBoolProperty*>(Find(object->GetClassPrivate(), name));
    // Several flags may share a byte, so the test applies the flag's own mask.
    return (*Field(object, name) & property->GetFieldMask()) != 0;
  }
  void SetBit(UObject* object, const char16_t* name, bool value) {
    auto* property = static_cast<RC::Unreal::FBoolProperty*>(Find(object->GetClassPrivate(), name));
    std::uint8_t& byte = *Field(object, name);
    // Clears the flag's bits and then sets its value bits, leaving neighbours alone: with mask
    // 0x04, a byte of 0x0F becomes 0x0B for false and goes back to 0x0F for true.
    byte = static_cast<std::uint8_t>((byte & ~property->GetFieldMask()) | (value ? property->GetByteMask() : 0));
  }
  // Hands over the lines and leaves the list empty, so the next call returns just what was
  // recorded since.
  std::vector<std::string> TakeCalls() { return std::exchange(Calls, {}); }
  // The calls other than the reads every tick makes (ragdoll, weapon and K2_ location queries).
  std::vector<std::string> TakeActions() {
    std::vector<std::string> out;
    for (std::string& call : TakeCalls()) {
      // Matches anywhere in the line; the leading space is the one Note puts after the object's
      // name. "K2_" also drops the recorded location and rotation setters, so moves have to be
      // checked with TakeCalls. Dropped lines are gone, since TakeCalls has already emptied the
      // list.
      if (call.find(" IsRagdolling") == std::string::npos && call.find(" IsWeaponDrawn") == std::string::npos &&
          call.find("K2_") == std::string::npos) {
        out.push_back(std::move(call));
      }
    }
    return out;
  }
  // Pawns share Location and Rotation unless given a place of their own (several pawns at once).
  void OwnPlace(UObject* pawn) { places_[pawn]; }
  // A pawn given its own place starts at zero, not at the shared Location. The pointer stays good
  // while other pawns are added, because map entries do not move.
  double* LocationOf(UObject* pawn) {
    const auto it = places_.find(pawn);
    return it == places_.end() ? Location : it->second.location;
  }
  double* RotationOf(UObject* pawn) {
    const auto it = places_.find(pawn);
    return it == places_.end() ? Rotation : it->second.rotation;
  }

  UClass* PawnClass() const { return pawn_; }
  UClass* AnimClass() const { return anim_; }
  UClass* SpellCastClass() const { return spellCast_; }
  UClass* MeshClass() const { return mesh_; }
  UClass* MeleeClass() const { return melee_; }

  // Accepts null, so a call recorded without a montage or asset prints "null" in its place.
  static std::string NameOf(UObject* object) {
    return object != nullptr ? hly::U8(object->GetName()) : std::string("null");
  }

 private:
  static Spec BitSpec(const char16_t* name) { return {name, Kind::BitBool}; }
  // An offset of -1 gives no fixed position; function parameters that handlers read by number pass
  // theirs.
  static Spec Struct(const char16_t* name, std::int32_t size, std::int32_t offset = -1) {
    Spec spec{name, Kind::Struct, offset};
    spec.structSize = size;
    return spec;
  }
  // Copies the bytes out instead of casting the pointer, so the parameter block needs no
  // particular alignment or type.
  template <typename T>
  static T Get(const std::uint8_t* p, std::size_t offset) {
    T value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
  }
  static RC::Unreal::FProperty* Find(UClass* cls, const char16_t* name) {
    // FNAME_Find looks a name up without adding it to the name table. The callers use the result
    // without a null check, so the name must be a property of the class or its parents.
    return cls->FindProperty(RC::Unreal::FName(reinterpret_cast<const RC::CharType*>(name), RC::Unreal::FNAME_Find));
  }
  static std::uint8_t* At(UObject* object, UClass* cls, const char16_t* name) {
    return reinterpret_cast<std::uint8_t*>(object) + Find(cls, name)->GetOffset_Internal();
  }
  void Note(UObject* self, std::string line) {
    if (Record) Calls.push_back(NameOf(self) + " " + line);
  }
  // Records the question before writing the answer. The bool goes to the start of the block, which
  // suits functions whose return value is their sole parameter.
  void Answer(UObject* self, const char* what, void* parms, bool value) {
    Note(self, what);
    *static_cast<bool*>(parms) = value;
  }

  // Zeroed on creation; calling OwnPlace again for the same pawn keeps what it holds.
  struct Place {
    double location[3] = {};
    double rotation[3] = {};
  };
  std::map<UObject*, Place> places_;
  // A reference, so the builder has to outlive this world.
  hly::standin::ue::WorldBuilder& build_;
  // Set in the constructor and used afterwards to create parts and look up their properties; this
  // class does not free them.
  UClass *pawn_ = nullptr, *controller_ = nullptr, *movement_ = nullptr, *state_ = nullptr, *crouch_ = nullptr;
  UClass *weapons_ = nullptr, *mesh_ = nullptr, *anim_ = nullptr, *locomotion_ = nullptr, *standing_ = nullptr;
  UClass *sneaking_ = nullptr, *melee_ = nullptr, *spellCast_ = nullptr;
};

}  // namespace hly::test
