/*
 * Carries a character's looks between the appearance component and the actor. SyncAppearance picks
 * the direction from the mapping policy and from two flags in the local component, so that the
 * costly copy runs on a change or a request and not on each update. Objects travel as path texts
 * and names as strings, and small overloads convert them, so two templates can serve every map.
 * Those templates work on scratch maps that outlive the call and are shared by all actors, which
 * is why each conversion also removes entries left by the one before.
 */
#include "client/sync/AppearanceSyncSystem.h"

#include <cstring>
#include <string>

#include "client/core/Log.h"
#include "client/ecs/NativeText.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/managed/MappingBridge.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/managed/SyncFormat.h"
#include "hly/text.h"

namespace Hly::ECS::Systems {

using Brig::Unreal::FNameKey;
using Brig::Unreal::LinearColor;
using Components::AppearanceColorDictionary;
using Components::AppearanceComponent;
using Components::AppearanceFloatDictionary;
using Components::AppearanceHairColorDictionary;
using Components::AppearancePathDictionary;
using Halyard::Vector4;
using Keel::Control::AppearanceControl;
using Quenby::Native::Container::NativeString256;
using RC::Unreal::UObject;

namespace {

// Scratch containers shared by every call (and the puppet mirror): game thread only. Their content
// means something only inside one conversion.
struct AppearanceScratch {
  // Each direction has its own set, so reading an actor back does not disturb the maps last sent
  // to the game. The index must be the same wherever a map is filled and used.
  AppearanceControl::NameFloatMap toGameFloat[3], fromGameFloat[3];  // face morph, skin parameter, bone scaling
  AppearanceControl::NameColorMap toGameColor, fromGameColor;
  AppearanceControl::NameObjectMap toGameObject, fromGameObject;
  AppearanceControl::ByteColorMap toGameHair, fromGameHair;
};
AppearanceScratch& AppearanceScratchMaps() {
  // Built on first use and kept, so the maps can reuse their entries from one call to the next.
  static AppearanceScratch scratch;
  return scratch;
}
// The data-side scratch dictionaries: created once with room for 8, never released.
struct AppearanceDictionaries {
  AppearanceFloatDictionary floats[3]{{8, Quenby::Native::LowLevel::AllocatorKind::Cpp},
                                      {8, Quenby::Native::LowLevel::AllocatorKind::Cpp},
                                      {8, Quenby::Native::LowLevel::AllocatorKind::Cpp}};
  AppearanceColorDictionary color{8, Quenby::Native::LowLevel::AllocatorKind::Cpp};
  AppearancePathDictionary paths{8, Quenby::Native::LowLevel::AllocatorKind::Cpp};
  AppearanceHairColorDictionary hair{8, Quenby::Native::LowLevel::AllocatorKind::Cpp};
};
AppearanceDictionaries& AppearanceScratchDictionaries() {
  // Held through a pointer so that no destructor runs when the program ends.
  static AppearanceDictionaries* dictionaries = new AppearanceDictionaries;
  return *dictionaries;
}

NetworkIdText AppearanceNetIdText(const MetadataComponent& metadata) {
  NetworkId id;
  // The id is copied byte for byte, so the metadata's id must have the same layout as NetworkId
  // and be at least as large.
  std::memcpy(&id, &metadata.NetId, sizeof id);
  return {id.Id, id.Creator};
}

// --- values both ways ---
LinearColor AppearanceToColor(const Vector4& v) { return {v.x, v.y, v.z, v.w}; }
Vector4 AppearanceToVector(const LinearColor& c) { return {c.R, c.G, c.B, c.A}; }
// Floats pass through unchanged. The overloads exist so that the two map templates can call one
// name for each value type and let the compiler choose.
float AppearanceToGame(float v) { return v; }
float AppearanceToData(float v) { return v; }
LinearColor AppearanceToGame(const Vector4& v) { return AppearanceToColor(v); }
Vector4 AppearanceToData(const LinearColor& c) { return AppearanceToVector(c); }
UObject* AppearanceToGame(const NativeString256& path) {
  // An empty path stands for no object and gives null without a lookup, the reverse of
  // AppearancePathOf.
  return path.length == 0 ? nullptr : Keel::Control::ObjectLookup::ResolveNative(path);
}

// A path or key as UTF-16 text; 128 units or more raise the string's length error.
NativeString256 AppearanceUtf16(const RC::StringType& text) { return Hly::ECS::WideNativeString256(text); }
NativeString256 AppearancePathOf(const UObject* object) {
  // A null object is written as an empty text, so a removed part, such as a beard, is a change
  // that can be synced.
  return AppearanceUtf16(object != nullptr ? Keel::Control::GetObjectPathName(object) : RC::StringType());
}
NativeString256 AppearanceToData(UObject* object) { return AppearancePathOf(object); }

FNameKey AppearanceGameKey(const NativeString256& key) { return FNameKey{*Keel::Control::CachedStringToFName(key)}; }
// Hair colours are keyed by a byte, which needs no conversion; the other maps are keyed by names
// and go through the cached name lookups.
std::uint8_t AppearanceGameKey(std::uint8_t key) { return key; }
// Returns the cached string by reference, so walking a map does not copy a text for each key.
const NativeString256& AppearanceDataKey(const FNameKey& key) { return *Keel::Control::CachedFNameToString(key.ComparisonIndex); }
std::uint8_t AppearanceDataKey(std::uint8_t key) { return key; }

// The scratch game map becomes exactly the dictionary's content.
template <class Dictionary, class GameMap>
void AppearanceFillGameMap(const Dictionary& dictionary, GameMap& scratch) {
  // Comes before the loop because a dictionary that was never filled may have no storage yet.
  dictionary.EnsureCreated();
  for (const auto& pair : dictionary) {
    const auto key = AppearanceGameKey(pair.Key);
    const auto value = AppearanceToGame(pair.Value);
    auto found = scratch.find(key);
    if (found == scratch.end()) {
      scratch.emplace(key, value);
    } else if (!(found->second == value)) {
      found->second = value;
    }
  }
  // The second pass drops what the first could not see. If the scratch still holds A and B from
  // another actor and the dictionary has B and C, the first pass adds C and this one erases A,
  // leaving B and C. Taking the iterator from erase keeps the loop valid.
  for (auto it = scratch.begin(); it != scratch.end();) {
    it = dictionary.ContainsKey(AppearanceDataKey(it->first)) ? std::next(it) : scratch.erase(it);
  }
}

// The scratch dictionary becomes exactly the game map's content; the component's dictionary takes it
// when they differ. True when the component changed.
template <class Dictionary, class GameMap>
bool AppearanceTakeGameMap(const GameMap& game, Dictionary& scratch, Dictionary& component) {
  // Every game entry is put in first; the loop below then removes keys the game no longer has, as
  // in AppearanceFillGameMap.
  for (const auto& pair : game) scratch.SetIfChanged(AppearanceDataKey(pair.first), AppearanceToData(pair.second));
  for (auto it = scratch.begin(); it != scratch.end();) {
    it = game.count(AppearanceGameKey(it->Key)) != 0 ? std::next(it) : scratch.Remove(it);
  }
  // Equal content leaves the component untouched and returns false, so the caller does not mark
  // the bit and nothing is sent for it.
  if (component.Equals(scratch)) return false;
  // Emptied first so that keys gone from the game do not remain; the scratch already holds the
  // complete new content.
  component.Clear();
  for (const auto& pair : scratch) component.TryAdd(pair.Key, pair.Value);
  return true;
}

}  // namespace

// Keeps references only, so the control, the policy slot and the session block must outlive the
// system.
AppearanceSyncSystem::AppearanceSyncSystem(AppearanceControl& appearance, MappingPolicySlot& policy,
                                           const SessionStateBlock& session)
    : NativeQuerySystem(this), control_(appearance), policy_(policy), session_(session) {}

void AppearanceSyncSystem::Update(MetadataComponent* metadata, Components::MappingComponent* mapping,
                                  AppearanceComponent* appearance, Components::LocalAppearanceComponent* local,
                                  EntityHandle) {
  SyncAppearance(metadata, mapping, appearance, local);
}

// Applies data to the game first, then decides whether the game has to be read back. Synced
// records that one of the two copies has been made, and RecapturePending asks for another reading.
void AppearanceSyncSystem::SyncAppearance(MetadataComponent* metadata, Components::MappingComponent* mapping,
                                          AppearanceComponent* appearance, Components::LocalAppearanceComponent* local) {
  UObject* actor = mapping->Actor;
  if (actor == nullptr || !Keel::Control::IsLiveObject(actor)) return;
  // The ownership test stands first so that only the local player's entity can take the request;
  // the other way round, whichever entity came first would use it up.
  if (IsLocalPlayerOwned(session_.ReadLocalPlayerId(), *metadata) && control_.TakeRecaptureRequest()) {
    // Remembered in the local component because this call may still return before the reading; the
    // request then waits for a later call.
    local->RecapturePending = 1;
  }
  const MappingPolicy& policy = *policy_;
  const auto typeId = static_cast<std::uint32_t>(Registry::NativeComponentTypeId<AppearanceComponent>);
  const bool ecsToGame = policy.ShouldEcsCopyToGame(typeId, actor);
  if (ecsToGame || (policy.CanSetFromApi(typeId, actor) && appearance->_apiMask != 0)) {
    // Copies when something is marked dirty, and once for an entity that was not synced yet, even
    // if its mask is empty.
    if (appearance->_dirtyMask != 0 || local->Synced == 0) {
      Keel::Core::Log(Keel::Core::kLogDefault, "[SYNC] SyncAppearance: copying appearance from data to game for netId={}...",
                      AppearanceNetIdText(*metadata));
      CopyAppearanceToGame(appearance, actor);
      local->Synced = 1;
    }
    // The API request is finished here even if nothing had to be copied. While the data drives the
    // actor the mask stays set, and the next test ends the call.
    if (!ecsToGame) appearance->_apiMask = 0;
  }
  // API values are still waiting, so reading the game now would overwrite them.
  if (policy.CanSetFromApi(typeId, actor) && appearance->_apiMask != 0) return;
  if (!policy.ShouldGameCopyToEcs(typeId, actor)) return;
  // The game is read once per entity and after that only on a recapture. A copy to the game
  // earlier in this call has already set Synced, so its result is not read straight back.
  if (local->RecapturePending == 0 && local->Synced != 0) return;
  // Saved before the flag is cleared below, because the log text needs it.
  const bool recapture = local->RecapturePending != 0;
  Keel::Core::Log(Keel::Core::kLogDefault, "[SYNC] SyncAppearance: copying appearance from game to data for netId={}{}...",
                  AppearanceNetIdText(*metadata), recapture ? " (recapture)" : "");
  local->Synced = 1;
  local->RecapturePending = 0;
  CopyAppearanceToData(actor, *appearance);
}

void AppearanceSyncSystem::CopyAppearanceToGame(const AppearanceComponent* appearance, UObject* actor) {
  // SyncAppearance has already checked the actor, so this guards calls that come from elsewhere.
  if (actor == nullptr) {
    Keel::Core::Log(Keel::Core::kLogDefault, "[Mirror] CopyAppearanceToGame: actor is null!");
    return;
  }
  const AppearanceComponent& a = *appearance;
  AppearanceControl& c = control_;
  c.SetSex(actor, a._sex);
  // An empty race path leaves the actor's race as it is, whereas for the paths below an empty text
  // sets null.
  if (a._racePath.length != 0) c.SetRace(actor, AppearanceToGame(a._racePath));
  c.SetEyeMaterial(actor, AppearanceToGame(a._eyeMaterialPath));
  c.SetFaceMorphsSource(actor, AppearanceToGame(a._faceMorphsSourcePath));
  c.SetFaceBaseMesh(actor, AppearanceToGame(a._faceBaseMeshPath));
  c.SetSkinParameterDefinitions(actor, AppearanceToGame(a._skinParameterDefinitionsPath));
  c.SetHair(actor, AppearanceToGame(a._hairPath));
  c.SetEyebrows(actor, AppearanceToGame(a._eyebrowsPath));
  c.SetMustache(actor, AppearanceToGame(a._mustachePath));
  c.SetBeard(actor, AppearanceToGame(a._beardPath));
  c.SetSenescenceLevel(actor, a._senescenceLevel);
  c.SetCustomisationEyeMaterialIndex(actor, a._customisationEyeMaterialIndex);
  c.SetCustomisationHairIndex(actor, a._customisationHairIndex);
  c.SetCustomisationEyebrowsIndex(actor, a._customisationEyebrowsIndex);
  c.SetCustomisationMustacheIndex(actor, a._customisationMustacheIndex);
  c.SetCustomisationBeardIndex(actor, a._customisationBeardIndex);
  AppearanceScratch& s = AppearanceScratchMaps();
  // Each scratch map is filled right before its setter. It must match the dictionary exactly, or
  // an entry from the previous actor would end up on this one.
  AppearanceFillGameMap(a._faceMorph, s.toGameFloat[0]);
  c.SetFaceMorphValuesMap(actor, s.toGameFloat[0]);
  AppearanceFillGameMap(a._skinParam, s.toGameFloat[1]);
  c.SetSkinParametersMap(actor, s.toGameFloat[1]);
  AppearanceFillGameMap(a._skinColor, s.toGameColor);
  c.SetSkinColorsMapL(actor, s.toGameColor);
  // Bone scaling uses slot 2 although it comes after the colours; CopyAppearanceToData uses the
  // same slot for it.
  AppearanceFillGameMap(a._boneScaling, s.toGameFloat[2]);
  c.SetBoneScalingMap(actor, s.toGameFloat[2]);
  AppearanceFillGameMap(a._faceMatOverride, s.toGameObject);
  c.SetFaceMaterialSlotOverrides(actor, s.toGameObject);
  AppearanceFillGameMap(a._hairColor, s.toGameHair);
  c.SetHairColorsL(actor, s.toGameHair);
  // Comes after all the setters, so the refresh works on the complete set of values, and the base
  // form is mirrored last.
  c.RefreshAppearance(actor, 15);
  c.MirrorToBaseForm(actor);
}

// Bits 0 to 21 follow the order of the steps: sex, nine paths, six numbers, six maps. Only what
// differs from the component is written and marked.
void AppearanceSyncSystem::CopyAppearanceToData(UObject* actor, AppearanceComponent& a) {
  AppearanceControl& c = control_;
  std::uint32_t& dirty = a._dirtyMask;
  const std::uint8_t sex = c.GetSex(actor);
  WriteIfChanged(a._sex, sex, a._sex != sex, dirty, 0);
  struct PathRow {
    NativeString256 AppearanceComponent::*field;
    UObject* (AppearanceControl::*get)(UObject*);
  };
  // The position in this table sets the dirty bit, from 1 for race to 9 for beard. A row put in or
  // moved shifts the bits of those behind it.
  static constexpr PathRow kPaths[] = {
      {&AppearanceComponent::_racePath, &AppearanceControl::GetRace},
      {&AppearanceComponent::_eyeMaterialPath, &AppearanceControl::GetEyeMaterial},
      {&AppearanceComponent::_faceMorphsSourcePath, &AppearanceControl::GetFaceMorphsSource},
      {&AppearanceComponent::_faceBaseMeshPath, &AppearanceControl::GetFaceBaseMesh},
      {&AppearanceComponent::_skinParameterDefinitionsPath, &AppearanceControl::GetSkinParameterDefinitions},
      {&AppearanceComponent::_hairPath, &AppearanceControl::GetHair},
      {&AppearanceComponent::_eyebrowsPath, &AppearanceControl::GetEyebrows},
      {&AppearanceComponent::_mustachePath, &AppearanceControl::GetMustache},
      {&AppearanceComponent::_beardPath, &AppearanceControl::GetBeard}};
  unsigned bit = 1;
  for (const PathRow& row : kPaths) {
    const NativeString256 path = AppearancePathOf((c.*row.get)(actor));
    // The bit advances for every row, changed or not, which keeps row and bit in step.
    WriteIfChanged(a.*row.field, path, BytesDiffer(a.*row.field, path), dirty, bit++);
  }
  struct IntRow {
    std::int32_t AppearanceComponent::*field;
    std::int32_t (AppearanceControl::*get)(UObject*);
  };
  // Goes on counting where the paths stopped, from 10 for the senescence level to 15 for the beard
  // index. The maps below start at a fixed 16, so one more row in either table would run into the
  // face morph bit.
  static constexpr IntRow kInts[] = {
      {&AppearanceComponent::_senescenceLevel, &AppearanceControl::GetSenescenceLevel},
      {&AppearanceComponent::_customisationEyeMaterialIndex, &AppearanceControl::GetCustomisationEyeMaterialIndex},
      {&AppearanceComponent::_customisationHairIndex, &AppearanceControl::GetCustomisationHairIndex},
      {&AppearanceComponent::_customisationEyebrowsIndex, &AppearanceControl::GetCustomisationEyebrowsIndex},
      {&AppearanceComponent::_customisationMustacheIndex, &AppearanceControl::GetCustomisationMustacheIndex},
      {&AppearanceComponent::_customisationBeardIndex, &AppearanceControl::GetCustomisationBeardIndex}};
  for (const IntRow& row : kInts) {
    const std::int32_t value = (c.*row.get)(actor);
    WriteIfChanged(a.*row.field, value, a.*row.field != value, dirty, bit++);
  }
  AppearanceScratch& s = AppearanceScratchMaps();
  AppearanceDictionaries& d = AppearanceScratchDictionaries();
  c.GetFaceMorphValuesMap(actor, s.fromGameFloat[0]);
  // The scratch dictionary keeps its content between calls, and the result tells whether the
  // component really changed. Each map needs its own dictionary only where the types match, hence
  // the three for floats.
  if (AppearanceTakeGameMap(s.fromGameFloat[0], d.floats[0], a._faceMorph)) MarkDirty(dirty, 16);
  c.GetSkinParametersMap(actor, s.fromGameFloat[1]);
  if (AppearanceTakeGameMap(s.fromGameFloat[1], d.floats[1], a._skinParam)) MarkDirty(dirty, 17);
  c.GetSkinColorsMapL(actor, s.fromGameColor);
  if (AppearanceTakeGameMap(s.fromGameColor, d.color, a._skinColor)) MarkDirty(dirty, 18);
  c.GetBoneScalingMap(actor, s.fromGameFloat[2]);
  if (AppearanceTakeGameMap(s.fromGameFloat[2], d.floats[2], a._boneScaling)) MarkDirty(dirty, 19);
  c.GetFaceMaterialSlotOverrides(actor, s.fromGameObject);
  if (AppearanceTakeGameMap(s.fromGameObject, d.paths, a._faceMatOverride)) MarkDirty(dirty, 20);
  c.GetHairColorsL(actor, s.fromGameHair);
  // The only map with byte keys; it takes the same route through the overloads as the ones keyed
  // by names.
  if (AppearanceTakeGameMap(s.fromGameHair, d.hair, a._hairColor)) MarkDirty(dirty, 21);
}

}  // namespace Hly::ECS::Systems
