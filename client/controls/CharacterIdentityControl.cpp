/*
 * Applies a requested identity to the local player and publishes what the game holds now.
 * SetDesiredIdentity leaves one pending request; the recurring KsrTick copies it, applies it
 * without holding the lock, and clears it once KsrApplyIdentity reports it finished. The same tick
 * then reads name, race, sex, class and birthsign back from the engine into current_, which
 * GetIdentity copies for callers. The mutex guards only these shared members, while engine reads
 * and writes stay inside the tick.
 */
#include "client/controls/CharacterIdentityControl.h"

#include <Unreal/UObject.hpp>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/engine/detours/LocalizationBypass.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;

constexpr Game::Field<void*> kIdentityPlayerBaseForm{0x50};
constexpr Game::Field<void*> kIdentityPlayerBirthsign{0x928};
constexpr std::size_t kIdentityPlayerEffects = 0x178;
constexpr std::size_t kIdentityNameText = 0x128;
constexpr Game::Field<const char*> kIdentityBaseNameText{kIdentityNameText};
constexpr Game::Field<std::uint16_t> kIdentityBaseNameLength{0x130};
constexpr Game::Field<std::uint32_t> kIdentityBaseFlags{0x50};
constexpr Game::Field<void*> kIdentityBaseRace{0x1B0};
constexpr Game::Field<void*> kIdentityBaseClass{0x1D0};
constexpr Game::Field<std::uint8_t> kIdentityFormType{0x08};
constexpr Game::Field<std::uint32_t> kIdentityFormId{0x10};
constexpr std::size_t kIdentityRaceAbilities = 0x60;
// Byte offsets into the virtual table divided by 8-byte pointers: 0x638 / 8 is slot 199 and 0x640
// / 8 is slot 200.
constexpr std::size_t kIdentityAddAbilitySlot = 0x638 / 8;
constexpr std::size_t kIdentityRemoveAbilitySlot = 0x640 / 8;
constexpr std::uint8_t kIdentityTypeClass = 5, kIdentityTypeRace = 9, kIdentityTypeBirthsign = 17;
constexpr std::uint32_t kIdentityFirstRuntimeFormId = 0xFF000000;

const Game::GameFn<void(void*, const char*, std::uint64_t)> kIdentitySetEngineString{Offsets::SetEngineString};
const Game::GameFn<void(void*, void*)> kIdentityPlayerSetBirthsign{Offsets::PlayerSetBirthsign};
const Game::GameFn<void(void*, float)> kIdentityPlayerEffectsRefresh{Offsets::PlayerEffectsRefresh};

std::uint32_t IdentityIdOf(const void* form) { return form != nullptr ? kIdentityFormId.Read(form) : 0; }

// The length is read from its own field instead of searching for a terminator; a null text or zero
// length gives an empty name.
std::string IdentityReadName(const void* baseForm) {
  const char* text = kIdentityBaseNameText.Read(baseForm);
  const std::uint16_t length = kIdentityBaseNameLength.Read(baseForm);
  if (text == nullptr || length == 0) return {};
  return std::string(text, length);
}

// The list head is embedded in the race: {item, next}; nodes without an item are skipped.
template <class Visit>
void IdentityForEachAbility(void* race, Visit&& visit) {
  // node[0] is the item and node[1] the next node; a null next ends the walk.
  const auto* node = reinterpret_cast<void* const*>(static_cast<std::uint8_t*>(race) + kIdentityRaceAbilities);
  while (node != nullptr) {
    if (node[0] != nullptr) visit(node[0]);
    node = static_cast<void* const*>(node[1]);
  }
}

void IdentityLogWrongType(const char* what, std::uint32_t id, std::uint8_t found, std::uint8_t wanted) {
  Core::Log(Core::kLogDefault, "[IDENTITY] {} 0x{:08X} is form type {}, not {}, left as it is", what, id, found, wanted);
}
}  // namespace

CharacterIdentityControl::CharacterIdentityControl(Core::KsrThreadGate& gate) {
  gate.AddRecurring(jobs_.Job([](CharacterIdentityControl& self) { self.KsrTick(); }));
}

CharacterIdentityControl::~CharacterIdentityControl() = default;

void CharacterIdentityControl::SetDesiredIdentity(const CharacterIdentity& identity) {
  std::lock_guard lock(mutex_);
  // There is a single slot: a newer request replaces one that has not been applied yet.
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
    // Written escaped (see KsrApplyIdentity); decoding gives back the name that was handed in.
    copy->Name = hly::Utf16ToUtf8(
        Hooks::LocalizationBypassHook::Decode(hly::Utf8ToUtf16(std::string_view(copy->Name).substr(2))));
  } else {
    copy->Name = ResolveGameText(copy->Name.c_str());
  }
  return copy;
}

// Reading and clearing share one lock, so a change is reported to one caller only.
bool CharacterIdentityControl::ConsumeIdentityChanged() {
  std::lock_guard lock(mutex_);
  const bool changed = identityChanged_;
  identityChanged_ = false;
  return changed;
}

void CharacterIdentityControl::KsrTick() {
  void* player = KsrPlayerCharacter();
  // Without a player or base form the request stays pending and the last published identity stays
  // in place.
  if (player == nullptr) return;
  void* baseForm = kIdentityPlayerBaseForm.Read(player);
  if (baseForm == nullptr) return;
  std::optional<CharacterIdentity> wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = desired_;
  }
  // The copy is applied with the lock free, so SetDesiredIdentity does not have to wait for the
  // game calls.
  if (wanted && KsrApplyIdentity(player, baseForm, *wanted)) {
    std::lock_guard lock(mutex_);
    // An identity handed in meanwhile stays for the next tick.
    if (desired_ && *desired_ == *wanted) desired_.reset();
  }
  CharacterIdentity read;
  read.Name = IdentityReadName(baseForm);
  read.Race = IdentityIdOf(kIdentityBaseRace.Read(baseForm));
  read.IsFemale = (kIdentityBaseFlags.Read(baseForm) & 1) != 0;
  const std::uint32_t classId = IdentityIdOf(kIdentityBaseClass.Read(baseForm));
  // Class ids from 0xFF000000 up are reported as 0: 0xFF000801 becomes 0, while 0x00012345 passes
  // unchanged.
  read.Class = classId < kIdentityFirstRuntimeFormId ? classId : 0;
  read.Birthsign = IdentityIdOf(kIdentityPlayerBirthsign.Read(player));
  std::lock_guard lock(mutex_);
  current_ = std::move(read);
  // Published together with the identity that follows the change.
  if (identityChangePending_) {
    identityChangePending_ = false;
    identityChanged_ = true;
  }
}

// Returns false only when a form lookup finds nothing, which keeps the request for another try
// next tick. A form of the wrong type is logged and counts as finished, since retrying would log
// it every tick. Race 0 drops the whole request; an empty name, class 0 or birthsign 0 leaves just
// that part as it is. Sex has no such "leave it" value and is always applied.
bool CharacterIdentityControl::KsrApplyIdentity(void* player, void* baseForm, const CharacterIdentity& identity) {
  if (identity.Race == 0) return true;
  if (!identity.Name.empty()) {
    // The game shows a "##" text as it stands only in the bypass's escaped form: raw UTF-8 or a
    // backslash would come out garbled.
    const std::string stored = Hooks::LocalizationBypassHook::MakeBypassText(identity.Name);
    // The comparison uses the escaped form, because that is what the base form holds after an
    // earlier write. A request retried over many ticks thus writes and logs the name once.
    if (IdentityReadName(baseForm) != stored) {
      kIdentitySetEngineString(static_cast<std::uint8_t*>(baseForm) + kIdentityNameText, stored.c_str(), 0);
      Core::Log(Core::kLogDefault, "[IDENTITY] name -> {}", identity.Name);
    }
  }
  // Both are taken before anything changes, so the comparison at the end can tell whether the
  // effects need a refresh.
  void* const raceBefore = kIdentityBaseRace.Read(baseForm);
  void* const birthsignBefore = kIdentityPlayerBirthsign.Read(player);
  // A race that cannot be found yet does not stop the other parts; they are applied now and
  // skipped as already equal on the retry.
  bool result = KsrApplyRace(player, baseForm, identity.Race);

  const std::uint32_t flags = kIdentityBaseFlags.Read(baseForm);
  if (((flags & 1) != 0) != identity.IsFemale) {
    // Only bit 0 carries the sex, and the other flags must survive: 0x12 becomes 0x13 for female,
    // and 0x13 becomes 0x12 for male.
    kIdentityBaseFlags.Write(baseForm, (flags & ~1u) | (identity.IsFemale ? 1u : 0u));
    Core::Log(Core::kLogDefault, "[IDENTITY] sex -> {}", identity.IsFemale ? "female" : "male");
  }

  void* const oldClass = kIdentityBaseClass.Read(baseForm);
  // An equal id is skipped, so a retry neither writes nor logs the class again.
  if (identity.Class != 0 && (oldClass == nullptr || IdentityIdOf(oldClass) != identity.Class)) {
    void* form = Game::LookupForm(identity.Class);
    if (form == nullptr) {
      result = false;
    } else if (const std::uint8_t type = kIdentityFormType.Read(form); type == kIdentityTypeClass) {
      kIdentityBaseClass.Write(baseForm, form);
      Core::Log(Core::kLogDefault, "[IDENTITY] class 0x{:08X} -> 0x{:08X}", IdentityIdOf(oldClass), identity.Class);
    } else {
      IdentityLogWrongType("class", identity.Class, type, kIdentityTypeClass);
    }
  }

  if (identity.Birthsign != 0 && (birthsignBefore == nullptr || IdentityIdOf(birthsignBefore) != identity.Birthsign)) {
    void* form = Game::LookupForm(identity.Birthsign);
    if (form == nullptr) {
      result = false;
    } else if (const std::uint8_t type = kIdentityFormType.Read(form); type == kIdentityTypeBirthsign) {
      // Set through the game's own function, unlike race and class, which are written straight
      // into the base form.
      kIdentityPlayerSetBirthsign(player, form);
      Core::Log(Core::kLogDefault, "[IDENTITY] birthsign 0x{:08X} -> 0x{:08X}", IdentityIdOf(birthsignBefore),
                identity.Birthsign);
    } else {
      IdentityLogWrongType("birthsign", identity.Birthsign, type, kIdentityTypeBirthsign);
    }
  }

  // Fields are read again rather than relying on the request, so a missing or wrongly typed form
  // causes no refresh. A change of both race and birthsign costs one refresh.
  if (kIdentityBaseRace.Read(baseForm) != raceBefore || kIdentityPlayerBirthsign.Read(player) != birthsignBefore) {
    float smallestNormal;
    const std::uint32_t bits = 0x00800000;
    // Copying the bits gives exactly 2^-126, the smallest positive normal float, without a pointer
    // cast that would break aliasing rules.
    std::memcpy(&smallestNormal, &bits, sizeof smallestNormal);
    kIdentityPlayerEffectsRefresh(static_cast<std::uint8_t*>(player) + kIdentityPlayerEffects, smallestNormal);
  }
  return result;
}

bool CharacterIdentityControl::KsrApplyRace(void* player, void* baseForm, std::uint32_t raceId) {
  void* const oldRace = kIdentityBaseRace.Read(baseForm);
  // Returning here on an equal race keeps its abilities from being removed and added again on each
  // retry.
  if (oldRace != nullptr && IdentityIdOf(oldRace) == raceId) return true;
  void* race = Game::LookupForm(raceId);
  // Lookup and type check come before any change, so a failure leaves the old race and its
  // abilities whole.
  if (race == nullptr) return false;
  if (const std::uint8_t type = kIdentityFormType.Read(race); type != kIdentityTypeRace) {
    IdentityLogWrongType("race", raceId, type, kIdentityTypeRace);
    return true;
  }
  if (oldRace != nullptr) {
    // Old abilities go before new ones are added: if both races list the same ability, the reverse
    // order would take it away again.
    IdentityForEachAbility(oldRace, [player](void* item) { Game::VCall<void>(player, kIdentityRemoveAbilitySlot, item); });
  }
  IdentityForEachAbility(race, [player](void* item) { Game::VCall<void>(player, kIdentityAddAbilitySlot, item); });
  // Written last; until then the base form still names the race whose abilities are being swapped
  // out.
  kIdentityBaseRace.Write(baseForm, race);
  Core::Log(Core::kLogDefault, "[IDENTITY] race 0x{:08X} -> 0x{:08X}", IdentityIdOf(oldRace), raceId);
  return true;
}

}  // namespace Keel::Control
