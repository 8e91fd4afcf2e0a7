/*
 * Reads and writes a character's look through engine reflection: race and sex on the actor,
 * everything else on the phenotype object the actor points to. Getters fall back to null, zero or
 * an empty map when a link in that chain is missing, and setters report false. Object values pass
 * a class check before they are stored. Phenotype setters change data only, so RefreshAppearance
 * has to follow before the components are told to rebuild from it. MirrorToBaseForm then carries
 * the pawn's look over to the form object behind the actor.
 */
#include "client/controls/AppearanceControl.h"

#include <Unreal/Property/FObjectProperty.hpp>
#include <Unreal/Property/FStructProperty.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UScriptStruct.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
using RC::Unreal::FMapProperty;
using RC::Unreal::FName;
using RC::Unreal::FObjectPropertyBase;
using RC::Unreal::FProperty;
using RC::Unreal::FStructProperty;

// MirrorToBaseForm writes to the mirror only when its form id equals this value.
constexpr std::uint32_t kAppearancePlayerBaseFormId = 7;
// Destination comes first and source second. The address depends on the game base, so the call is
// made only once that base is known.
const Game::GameFn<void(void*, void*)> kAppearancePhenotypeDataCopy{Game::Offsets::PhenotypeDataCopy};

std::string AppearanceName(const UObject* object) { return hly::U8(GetObjectNameOrNull(object)); }
}  // namespace

// Tells whether the value's class fits the property's declared class; a subclass fits too, since
// IsA walks up the parents. A null value is admitted, which lets a setter clear a property. A
// missing property is admitted as well, so a caller that needs the property has to test for it
// separately.
bool AdmitsObject(FProperty* property, const UObject* value, RC::StringViewType what) {
  if (value == nullptr || property == nullptr || !property->IsA(FObjectPropertyBase::StaticClass())) return true;
  const RC::Unreal::UClass* required = static_cast<const FObjectPropertyBase*>(property)->GetPropertyClass();
  if (required == nullptr || value->IsA(const_cast<RC::Unreal::UClass*>(required))) return true;  // IsA takes a mutable class
  // Paths come from other players: an object of another kind would be used as the property's type.
  Core::Log(Core::kLogWarning, "[APPEAR] Refused {} for {}: it is not a {}.", AppearanceName(value),
            hly::U8(what), AppearanceName(required));
  return false;
}

// Common entry to the phenotype for the getters and setters below. A null actor returns quietly,
// while an actor without a phenotype leaves a log line.
UObject* AppearanceControl::Phenotype(UObject* actor) {
  if (actor == nullptr) return nullptr;
  UObject* phenotype = properties_.GetObjectValue(actor, HLY_W("PhenotypeData"));
  if (phenotype == nullptr) Core::Log(Core::kLogDefault, "[APPEAR] PhenotypeData not found on actor.");
  return phenotype;
}

// The result 0 stands both for a stored 0 and for a null actor or a missing property, so a caller
// cannot tell them apart.
std::uint8_t AppearanceControl::GetSex(UObject* actor) {
  if (actor == nullptr) return 0;
  const void* at = properties_.GetValuePtr(actor, HLY_W("Sex"));
  return at != nullptr ? *static_cast<const std::uint8_t*>(at) : 0;
}

// Calls a script function with raw parameter bytes. The buffer takes the larger of both sizes: a
// 1-byte argument for a function with 8 parameter bytes gets 8, the last 7 zero, and a block
// longer than the function's own size still fits the copy. The buffer is dropped on return, so
// anything the function writes back is lost.
bool AppearanceControl::CallWithBlock(UObject* object, const RC::CharType* function, const void* block,
                                      std::size_t size) {
  RC::Unreal::UFunction* found = functions_.FindFunction(object, function);
  if (found == nullptr) return false;
  // The block the engine reads is the function's own size; the documented bytes lead it.
  std::vector<std::uint8_t> params(std::max<std::size_t>(size, found->GetParmsSize()), 0);
  std::memcpy(params.data(), block, size);
  return functions_.CallWithParams(object, function, params.data());
}

bool AppearanceControl::SetSex(UObject* actor, std::uint8_t sex) {
  if (actor == nullptr) return false;
  return CallWithBlock(actor, HLY_W("SetSex"), &sex, sizeof sex);
}

UObject* AppearanceControl::GetRace(UObject* actor) {
  return actor != nullptr ? properties_.GetObjectValue(actor, HLY_W("Race")) : nullptr;
}

// Race goes through the actor's own script function instead of a direct property write. Unlike the
// phenotype object setters, this one refuses null, so a race can be replaced here but not cleared.
// The block is the address of the local pointer, because the parameter is the pointer itself.
bool AppearanceControl::SetRace(UObject* actor, UObject* race) {
  if (actor == nullptr || race == nullptr) return false;
  if (!AdmitsObject(properties_.FindProperty(actor, HLY_W("Race")), race, HLY_W("Race"))) return false;
  return CallWithBlock(actor, HLY_W("SetRace"), &race, sizeof race);
}

UObject* AppearanceControl::GetPhenotypeObject(UObject* actor, RC::StringViewType name) {
  UObject* phenotype = Phenotype(actor);
  return phenotype != nullptr ? properties_.GetObjectValue(phenotype, name) : nullptr;
}

// Stores the pointer straight into the phenotype; null clears the entry. The property must exist
// here, since its offset decides where the bytes go.
bool AppearanceControl::SetPhenotypeObject(UObject* actor, RC::StringViewType name, UObject* value) {
  UObject* phenotype = Phenotype(actor);
  if (phenotype == nullptr) return false;
  FProperty* property = properties_.FindProperty(phenotype, name);
  if (property == nullptr || !AdmitsObject(property, value, name)) return false;
  std::memcpy(property->ContainerPtrToValuePtr<void>(phenotype), &value, sizeof value);
  return true;
}

// A missing phenotype or property reads as 0, the same as a stored 0.
std::int32_t AppearanceControl::GetPhenotypeInt(UObject* actor, RC::StringViewType name) {
  UObject* phenotype = Phenotype(actor);
  if (phenotype == nullptr) return 0;
  const void* at = properties_.GetValuePtr(phenotype, name);
  std::int32_t value = 0;
  if (at != nullptr) std::memcpy(&value, at, sizeof value);
  return value;
}

// Returns true once the four bytes are written, with no range check on the value.
bool AppearanceControl::SetPhenotypeInt(UObject* actor, RC::StringViewType name, std::int32_t value) {
  UObject* phenotype = Phenotype(actor);
  if (phenotype == nullptr) return false;
  void* at = properties_.GetValuePtr(phenotype, name);
  if (at == nullptr) return false;
  std::memcpy(at, &value, sizeof value);
  return true;
}

// One row yields a getter and a setter, and the row's name is also turned into the property name
// looked up at run time. A row must therefore be spelled exactly like the engine property, or its
// getter returns null and its setter false.
#define HLY_APPEARANCE_OBJECT_DEFINE(Name)                                                    \
  UObject* AppearanceControl::Get##Name(UObject* actor) { return GetPhenotypeObject(actor, HLY_W(#Name)); } \
  bool AppearanceControl::Set##Name(UObject* actor, UObject* value) {                        \
    return SetPhenotypeObject(actor, HLY_W(#Name), value);                                   \
  }
HLY_APPEARANCE_OBJECT_ROWS(HLY_APPEARANCE_OBJECT_DEFINE)
#undef HLY_APPEARANCE_OBJECT_DEFINE
#define HLY_APPEARANCE_INT_DEFINE(Name)                                                              \
  std::int32_t AppearanceControl::Get##Name(UObject* actor) { return GetPhenotypeInt(actor, HLY_W(#Name)); } \
  bool AppearanceControl::Set##Name(UObject* actor, std::int32_t value) {                           \
    return SetPhenotypeInt(actor, HLY_W(#Name), value);                                             \
  }
HLY_APPEARANCE_INT_ROWS(HLY_APPEARANCE_INT_DEFINE)
#undef HLY_APPEARANCE_INT_DEFINE

// --- maps ---

FMapProperty* AppearanceControl::PhenotypeMap(UObject* actor, RC::StringViewType name, void*& container) {
  // Container is set only when a map is returned, so callers start it at null and test the map,
  // not the container. The type check has to come before the cast, as a property of that name
  // could be of another kind.
  UObject* phenotype = Phenotype(actor);
  if (phenotype == nullptr) return nullptr;
  FProperty* property = properties_.FindProperty(phenotype, name);
  if (property == nullptr || !property->IsA(FMapProperty::StaticClass())) return nullptr;
  container = phenotype;
  return static_cast<FMapProperty*>(property);
}

// This map sits one level deeper, inside a struct held by the phenotype. Its offset counts from
// the start of that struct, so the container is the struct's address and not the phenotype's. With
// the struct at offset 256 and the map at 32 within it, the map lies at phenotype + 288; passing
// the phenotype itself would hit offset 32.
FMapProperty* AppearanceControl::BoneScaling(UObject* actor, void*& container) {
  UObject* phenotype = Phenotype(actor);
  if (phenotype == nullptr) return nullptr;
  FProperty* body = properties_.FindProperty(phenotype, HLY_W("BodyProperties"));
  if (body == nullptr || !body->IsA(FStructProperty::StaticClass())) return nullptr;
  RC::Unreal::UScriptStruct* type = static_cast<FStructProperty*>(body)->GetStruct();
  if (type == nullptr) return nullptr;
  FProperty* map = type->FindProperty(FName(HLY_W("BoneScalingMap"), RC::Unreal::FNAME_Add));
  if (map == nullptr || !map->IsA(FMapProperty::StaticClass())) return nullptr;
  container = body->ContainerPtrToValuePtr<void>(phenotype);
  return static_cast<FMapProperty*>(map);
}

template <class K, class V>
void AppearanceControl::ReadInto(FMapProperty* map, void* container, NativeMap<K, V>& out) {
  // Clearing first means a failed lookup leaves an empty result instead of entries from an earlier
  // actor.
  out.clear();
  if (map != nullptr) maps_.ReadMap(map, container, out);
}

void AppearanceControl::GetFaceMorphValuesMap(UObject* actor, NameFloatMap& out) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("FaceMorphValuesMap"), container);
  ReadInto(map, container, out);
}
bool AppearanceControl::SetFaceMorphValuesMap(UObject* actor, const NameFloatMap& in) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("FaceMorphValuesMap"), container);
  // False means either that the map could not be found, in which case nothing was written, or that
  // WriteMap reported failure.
  return map != nullptr && maps_.WriteMap(map, container, in);
}
void AppearanceControl::GetSkinParametersMap(UObject* actor, NameFloatMap& out) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("SkinParametersMap"), container);
  ReadInto(map, container, out);
}
bool AppearanceControl::SetSkinParametersMap(UObject* actor, const NameFloatMap& in) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("SkinParametersMap"), container);
  return map != nullptr && maps_.WriteMap(map, container, in);
}
void AppearanceControl::GetSkinColorsMapL(UObject* actor, NameColorMap& out) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("SkinColorsMapL"), container);
  ReadInto(map, container, out);
}
bool AppearanceControl::SetSkinColorsMapL(UObject* actor, const NameColorMap& in) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("SkinColorsMapL"), container);
  return map != nullptr && maps_.WriteMap(map, container, in);
}
void AppearanceControl::GetBoneScalingMap(UObject* actor, NameFloatMap& out) {
  void* container = nullptr;
  FMapProperty* map = BoneScaling(actor, container);
  ReadInto(map, container, out);
}
bool AppearanceControl::SetBoneScalingMap(UObject* actor, const NameFloatMap& in) {
  void* container = nullptr;
  // Uses the nested lookup, so the container handed to WriteMap is the struct and not the
  // phenotype.
  FMapProperty* map = BoneScaling(actor, container);
  return map != nullptr && maps_.WriteMap(map, container, in);
}
void AppearanceControl::GetFaceMaterialSlotOverrides(UObject* actor, NameObjectMap& out) {
  out.clear();
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("FaceMaterialSlotOverrides"), container);
  if (map == nullptr) return;
  NameObjectMap fresh;
  maps_.ReadMap(map, container, fresh);
  for (const auto& pair : fresh) out[pair.first] = pair.second;
}
bool AppearanceControl::SetFaceMaterialSlotOverrides(UObject* actor, const NameObjectMap& in) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("FaceMaterialSlotOverrides"), container);
  if (map == nullptr) return false;
  // The map's value property carries the class its objects must have, so each entry is checked
  // against it.
  FProperty* valueProperty = map->GetValueProp();
  NameObjectMap checked;
  for (const auto& pair : in) {
    const bool admitted = AdmitsObject(valueProperty, pair.second, HLY_W("FaceMaterialSlotOverrides"));
    // A refused object keeps its key with a null value instead of failing the whole write. Three
    // entries with one refused still write three keys, one of them null.
    checked.emplace(pair.first, admitted ? pair.second : nullptr);
  }
  return maps_.WriteMap(map, container, checked);
}
void AppearanceControl::GetHairColorsL(UObject* actor, ByteColorMap& out) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("HairColorsL"), container);
  ReadInto(map, container, out);
}
bool AppearanceControl::SetHairColorsL(UObject* actor, const ByteColorMap& in) {
  void* container = nullptr;
  FMapProperty* map = PhenotypeMap(actor, HLY_W("HairColorsL"), container);
  return map != nullptr && maps_.WriteMap(map, container, in);
}

// --- refresh and the base form's mirror ---

void AppearanceControl::RefreshAppearance(UObject* actor, std::uint8_t flags) {
  // Runs up to three engine calls in order: body parts, character appearance, then the phenotype
  // reapplied with the flags. A step that cannot run is logged and the next one is still tried, so
  // the closing log line marks the end of the attempts and not the success of each.
  if (actor == nullptr) {
    Core::Log(Core::kLogDefault, "[APPEAR] Cannot refresh appearance: actor is null.");
    return;
  }
  UObject* body = properties_.GetObjectValue(actor, HLY_W("CharacterBodyPairingComponent"));
  if (body == nullptr) {
    Core::Log(Core::kLogDefault, "[APPEAR] CharacterBodyPairingComponent not found on actor.");
  } else if (functions_.FindFunction(body, HLY_W("RefreshBodyParts")) == nullptr) {
    Core::Log(Core::kLogDefault, "[APPEAR] Failed to invoke RefreshBodyParts on CharacterBodyPairingComponent.");
  } else {
    functions_.Call(body, HLY_W("RefreshBodyParts"));  // an exception is logged there and counts as a call made
  }
  // Without this component the last two steps are skipped with no log line of their own.
  if (UObject* appearance = properties_.GetObjectValue(actor, HLY_W("CharacterAppearancePairingComponent"))) {
    if (functions_.FindFunction(appearance, HLY_W("RefreshCharacterAppearance")) == nullptr) {
      Core::Log(Core::kLogDefault,
                "[APPEAR] Failed to invoke RefreshCharacterAppearance on CharacterAppearancePairingComponent.");
    } else {
      functions_.Call(appearance, HLY_W("RefreshCharacterAppearance"));
    }
    // The flags travel in the first byte and the other seven stay zero. CallWithBlock lengthens
    // the block if the function takes more.
    const std::uint8_t block[8] = {flags, 0, 0, 0, 0, 0, 0, 0};
    if (!CallWithBlock(appearance, HLY_W("ReapplyPhenotypeData"), block, sizeof block)) {
      Core::Log(Core::kLogDefault, "[APPEAR] Failed to invoke ReapplyPhenotypeData on CharacterAppearancePairingComponent.");
    }
  }
  Core::Log(Core::kLogDefault, "[APPEAR] Refreshed appearance for actor {}.", AppearanceName(actor));
}

// Follows the actor's reference component to its form object and copies race, sex and phenotype
// there, for the next spawn to pick up. Missing links on the way end the copy early.
void AppearanceControl::MirrorToBaseForm(UObject* actor) {
  UObject* ref = actor != nullptr ? properties_.GetObjectValue(actor, HLY_W("KSRRefComponent")) : nullptr;
  UObject* mirror = ref != nullptr ? properties_.GetObjectValue(ref, HLY_W("KSRForm")) : nullptr;
  if (mirror == nullptr) {
    Core::Log(Core::kLogDefault, "[APPEAR] No base form mirror on {}, the next spawn takes the loaded save's look.",
              AppearanceName(actor));
    return;
  }
  const void* formId = properties_.GetValuePtr(mirror, HLY_W("m_formID"));
  std::uint32_t id = 0;
  if (formId == nullptr) return;
  std::memcpy(&id, formId, sizeof id);
  // An actor whose form has any other id is left alone: id 7 goes on, id 8 returns here with
  // nothing written.
  if (id != kAppearancePlayerBaseFormId) return;
  // A pawn without a race leaves the mirror's inherited race as it was.
  if (UObject* race = GetRace(actor)) properties_.SetObjectValue(mirror, HLY_W("InheritedRace"), race);
  if (void* sex = properties_.GetValuePtr(mirror, HLY_W("Sex"))) *static_cast<std::uint8_t*>(sex) = GetSex(actor);
  UObject* pawnPhenotype = Phenotype(actor);
  UObject* mirrorPhenotype = properties_.GetObjectValue(mirror, HLY_W("CharacterPhenotypeData"));
  // Race and sex are already written at this point, so a missing phenotype on either side leaves
  // the mirror partly updated.
  if (pawnPhenotype == nullptr || mirrorPhenotype == nullptr) {
    Core::Log(Core::kLogDefault, "[APPEAR] Mirror {} kept its phenotype: pawn phenotype {}, mirror phenotype {}.",
              AppearanceName(mirror), pawnPhenotype != nullptr ? "set" : "missing",
              mirrorPhenotype != nullptr ? "set" : "missing");
    return;
  }
  // Both sides may point to the same object, and then there is nothing to copy. Otherwise the
  // contents are copied into the mirror's existing phenotype, so the two stay separate objects.
  if (pawnPhenotype != mirrorPhenotype && Core::g_GameBase != 0) kAppearancePhenotypeDataCopy(mirrorPhenotype, pawnPhenotype);
}

}  // namespace Keel::Control
