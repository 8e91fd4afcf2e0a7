#include "client/controls/CharacterIdentityControl.h"

#include <Unreal/Core.hpp>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;

constexpr Game::Field<void*> kPlayerBaseForm{0x50};
constexpr Game::Field<void*> kPlayerBirthsign{0x928};
constexpr std::size_t kPlayerEffects = 0x178;
constexpr std::size_t kNameText = 0x128;
constexpr Game::Field<const char*> kBaseNameText{kNameText};
constexpr Game::Field<std::uint16_t> kBaseNameLength{0x130};
constexpr Game::Field<std::uint32_t> kBaseFlags{0x50};
constexpr Game::Field<void*> kBaseRace{0x1B0};
constexpr Game::Field<void*> kBaseClass{0x1D0};
constexpr Game::Field<std::uint8_t> kIdentityFormType{0x08};
constexpr Game::Field<std::uint32_t> kIdentityFormId{0x10};
constexpr std::size_t kRaceAbilities = 0x60;
constexpr std::size_t kAddAbilitySlot = 0x638 / 8;
constexpr std::size_t kRemoveAbilitySlot = 0x640 / 8;
constexpr std::uint8_t kTypeClass = 5, kTypeRace = 9, kTypeBirthsign = 17;
constexpr std::uint32_t kFirstRuntimeFormId = 0xFF000000;

const Game::GameFn<void*(std::uint32_t)> kIdentityLookupForm{Offsets::LookupFormById};
const Game::GameFn<void(void*, const char*, std::uint64_t)> kSetEngineString{Offsets::SetEngineString};
const Game::GameFn<void(void*, void*)> kPlayerSetBirthsign{Offsets::PlayerSetBirthsign};
const Game::GameFn<void(void*, float)> kPlayerEffectsRefresh{Offsets::PlayerEffectsRefresh};

// The engine's string and text records as these calls fill them.
struct EngineString {
  hly_wchar* Data;
  std::int32_t Count;
  std::int32_t Capacity;
};
struct EngineText {
  void* Data;
  void* Controller;
  std::uint32_t Flags;
};
struct SharedController {
  void** VTable;
  std::atomic<std::int32_t> Shared;
  std::atomic<std::int32_t> Weak;
};
const Game::GameFn<void(EngineString*, std::int32_t, std::int32_t)> kEngineStringReserve{Offsets::EngineStringReserve};
const Game::GameFn<void*(EngineText*, EngineString*)> kTextFromKey{Offsets::LocalizedTextLookup};

// Drops this holder's share of the text: the object goes with the last shared reference, the
// controller with the last weak one (the shared references hold one weak reference together).
void ReleaseText(EngineText& text) {
  auto* controller = static_cast<SharedController*>(text.Controller);
  text.Controller = nullptr;
  if (controller == nullptr) return;
  using DestroyFn = void(GAME_CALL*)(void*);
  using DeleteFn = void(GAME_CALL*)(void*, std::uint32_t);
  if (controller->Shared.fetch_sub(1) == 1) {
    reinterpret_cast<DestroyFn>(controller->VTable[0])(controller);
    if (controller->Weak.fetch_sub(1) == 1) reinterpret_cast<DeleteFn>(controller->VTable[1])(controller, 1);
  }
}

std::uint32_t IdOf(const void* form) { return form != nullptr ? kIdentityFormId.Read(form) : 0; }

std::string ReadName(const void* baseForm) {
  const char* text = kBaseNameText.Read(baseForm);
  const std::uint16_t length = kBaseNameLength.Read(baseForm);
  if (text == nullptr || length == 0) return {};
  return std::string(text, length);
}

// The list head is embedded in the race: {item, next}; nodes without an item are skipped.
template <class Visit>
void ForEachAbility(void* race, Visit&& visit) {
  const auto* node = reinterpret_cast<void* const*>(static_cast<std::uint8_t*>(race) + kRaceAbilities);
  while (node != nullptr) {
    if (node[0] != nullptr) visit(node[0]);
    node = static_cast<void* const*>(node[1]);
  }
}

void LogWrongType(const char* what, std::uint32_t id, std::uint8_t found, std::uint8_t wanted) {
  Core::Log(Core::kLogDefault, "[IDENTITY] {} 0x{:08X} is form type {}, not {}, left as it is", what, id, found, wanted);
}
}  // namespace

std::string ResolveGameText(const char* key) {
  if (key == nullptr || *key == '\0') return {};
  if (Core::g_GameBase == 0) return key;
  const std::size_t length = std::strlen(key);
  const auto count = static_cast<std::int32_t>(length + 1);
  EngineString string{nullptr, count, 0};
  kEngineStringReserve(&string, count, 0);
  for (std::size_t i = 0; i < length; ++i) string.Data[i] = static_cast<hly_wchar>(static_cast<unsigned char>(key[i]));
  string.Data[length] = 0;
  EngineText text{};
  kTextFromKey(&text, &string);
  RC::Unreal::FMemory::Free(string.Data);
  if (text.Data == nullptr) {
    ReleaseText(text);
    return key;
  }
  const auto* display = Game::VCall<const hly_wchar* const*>(text.Data, 2);
  std::string result;
  try {
    if (display != nullptr && *display != nullptr && **display != 0) {
      result = hly::Utf16ToUtf8(hly::WStringView(*display));
      if (result.empty()) throw std::runtime_error("WideCharToMultiByte failed");
    }
  } catch (...) {
    ReleaseText(text);
    throw;
  }
  ReleaseText(text);
  return result;
}

CharacterIdentityControl::CharacterIdentityControl(Core::KsrThreadGate& gate) : link_(std::make_shared<Link>()) {
  link_->Control = this;
  gate.AddRecurring([link = link_] {
    std::lock_guard lock(link->Lock);
    if (link->Control != nullptr) link->Control->KsrTick();
  });
}

CharacterIdentityControl::~CharacterIdentityControl() {
  std::lock_guard lock(link_->Lock);
  link_->Control = nullptr;
}

void CharacterIdentityControl::SetDesiredIdentity(const CharacterIdentity& identity) {
  std::lock_guard lock(mutex_);
  desired_ = identity;
}

std::optional<CharacterIdentity> CharacterIdentityControl::GetIdentity() const {
  std::optional<CharacterIdentity> copy;
  {
    std::lock_guard lock(mutex_);
    copy = current_;
  }
  // Names are resolved outside the lock: the text lookup is a game call.
  if (!copy || copy->Race == 0) return std::nullopt;
  if (copy->Name.size() >= 2 && copy->Name.compare(0, 2, "##") == 0) {
    copy->Name.erase(0, 2);
  } else {
    copy->Name = ResolveGameText(copy->Name.c_str());
  }
  return copy;
}

bool CharacterIdentityControl::ConsumeIdentityChanged() {
  std::lock_guard lock(mutex_);
  const bool changed = identityChanged_;
  identityChanged_ = false;
  return changed;
}

void CharacterIdentityControl::KsrTick() {
  void* player = KsrPlayerCharacter();
  if (player == nullptr) return;
  void* baseForm = kPlayerBaseForm.Read(player);
  if (baseForm == nullptr) return;
  std::optional<CharacterIdentity> wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = desired_;
  }
  if (wanted && KsrApplyIdentity(player, baseForm, *wanted)) {
    std::lock_guard lock(mutex_);
    // An identity handed in meanwhile stays for the next tick.
    if (desired_ && *desired_ == *wanted) desired_.reset();
  }
  CharacterIdentity read;
  read.Name = ReadName(baseForm);
  read.Race = IdOf(kBaseRace.Read(baseForm));
  read.IsFemale = (kBaseFlags.Read(baseForm) & 1) != 0;
  const std::uint32_t classId = IdOf(kBaseClass.Read(baseForm));
  read.Class = classId < kFirstRuntimeFormId ? classId : 0;
  read.Birthsign = IdOf(kPlayerBirthsign.Read(player));
  std::lock_guard lock(mutex_);
  current_ = std::move(read);
  // Published together with the identity that follows the change.
  if (identityChangePending_) {
    identityChangePending_ = false;
    identityChanged_ = true;
  }
}

bool CharacterIdentityControl::KsrApplyIdentity(void* player, void* baseForm, const CharacterIdentity& identity) {
  if (identity.Race == 0) return true;
  if (!identity.Name.empty()) {
    const std::string stored = "##" + identity.Name;
    if (ReadName(baseForm) != stored) {
      kSetEngineString(static_cast<std::uint8_t*>(baseForm) + kNameText, stored.c_str(), 0);
      Core::Log(Core::kLogDefault, "[IDENTITY] name -> {}", identity.Name);
    }
  }
  void* const raceBefore = kBaseRace.Read(baseForm);
  void* const birthsignBefore = kPlayerBirthsign.Read(player);
  bool result = KsrApplyRace(player, baseForm, identity.Race);

  const std::uint32_t flags = kBaseFlags.Read(baseForm);
  if (((flags & 1) != 0) != identity.IsFemale) {
    kBaseFlags.Write(baseForm, (flags & ~1u) | (identity.IsFemale ? 1u : 0u));
    Core::Log(Core::kLogDefault, "[IDENTITY] sex -> {}", identity.IsFemale ? "female" : "male");
  }

  void* const oldClass = kBaseClass.Read(baseForm);
  if (identity.Class != 0 && (oldClass == nullptr || IdOf(oldClass) != identity.Class)) {
    void* form = kIdentityLookupForm(identity.Class);
    if (form == nullptr) {
      result = false;
    } else if (const std::uint8_t type = kIdentityFormType.Read(form); type == kTypeClass) {
      kBaseClass.Write(baseForm, form);
      Core::Log(Core::kLogDefault, "[IDENTITY] class 0x{:08X} -> 0x{:08X}", IdOf(oldClass), identity.Class);
    } else {
      LogWrongType("class", identity.Class, type, kTypeClass);
    }
  }

  if (identity.Birthsign != 0 && (birthsignBefore == nullptr || IdOf(birthsignBefore) != identity.Birthsign)) {
    void* form = kIdentityLookupForm(identity.Birthsign);
    if (form == nullptr) {
      result = false;
    } else if (const std::uint8_t type = kIdentityFormType.Read(form); type == kTypeBirthsign) {
      kPlayerSetBirthsign(player, form);
      Core::Log(Core::kLogDefault, "[IDENTITY] birthsign 0x{:08X} -> 0x{:08X}", IdOf(birthsignBefore),
                identity.Birthsign);
    } else {
      LogWrongType("birthsign", identity.Birthsign, type, kTypeBirthsign);
    }
  }

  if (kBaseRace.Read(baseForm) != raceBefore || kPlayerBirthsign.Read(player) != birthsignBefore) {
    float smallestNormal;
    const std::uint32_t bits = 0x00800000;
    std::memcpy(&smallestNormal, &bits, sizeof smallestNormal);
    kPlayerEffectsRefresh(static_cast<std::uint8_t*>(player) + kPlayerEffects, smallestNormal);
  }
  return result;
}

bool CharacterIdentityControl::KsrApplyRace(void* player, void* baseForm, std::uint32_t raceId) {
  void* const oldRace = kBaseRace.Read(baseForm);
  if (oldRace != nullptr && IdOf(oldRace) == raceId) return true;
  void* race = kIdentityLookupForm(raceId);
  if (race == nullptr) return false;
  if (const std::uint8_t type = kIdentityFormType.Read(race); type != kTypeRace) {
    LogWrongType("race", raceId, type, kTypeRace);
    return true;
  }
  if (oldRace != nullptr) {
    ForEachAbility(oldRace, [player](void* item) { Game::VCall<void>(player, kRemoveAbilitySlot, item); });
  }
  ForEachAbility(race, [player](void* item) { Game::VCall<void>(player, kAddAbilitySlot, item); });
  kBaseRace.Write(baseForm, race);
  Core::Log(Core::kLogDefault, "[IDENTITY] race 0x{:08X} -> 0x{:08X}", IdOf(oldRace), raceId);
  return true;
}

}  // namespace Keel::Control
