/*
 * Holds the local player's two difficulty values at the session's tiers and locks the matching
 * rows of the settings menu. SetSessionTiers packs both tiers into one atomic word, and the later
 * steps read them from there, on either thread. A recurring gate job writes them to the player,
 * while a job posted to the UE queue writes them into the setting tables. A callback that runs
 * after script calls answers the onboarding page's CanEnter and locks a difficulty row again
 * whenever its setting changes. That callback captures the object, so it has to be removed before
 * the object goes.
 */
#include "client/controls/DifficultyControl.h"

#include <Unreal/FText.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UObjectGlobals.hpp>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {

using Core::kLogDefault;
using Core::kLogError;
using Core::kLogWarning;
using Core::Log;
using RC::Unreal::UObject;

// Byte offsets into the game's own memory: the first two count from the player, the row ones from
// the start of a 312-byte row, and kEntryText from the start of a 48-byte entry. They must match
// the game's layout, because a wrong one reads or overwrites a neighbouring field without any
// error.
constexpr std::size_t kDealtValue = 0xA54;
constexpr std::size_t kTakenValue = 0xA58;
constexpr std::size_t kRowSize = 312;
constexpr std::size_t kRowDescription = 0x20;
constexpr std::size_t kRowOptionIndex = 0x98;
constexpr std::size_t kRowEntries = 0xA0;
constexpr std::size_t kRowEntryCount = 0xA8;
constexpr std::size_t kEntrySize = 48;
constexpr std::size_t kEntryText = 0x18;

const Game::GameGlobal<void*> kDifficultyPlayer{Game::Offsets::PlayerCharacter};

struct TierInfo {
  const char* name;
  float gameValue;
  std::int32_t optionIndex;
};
// Indexed by tier number, so the order must follow the shared numbering. Apart from Unset, the
// game value is the tier less one: tier 4, Journeyman, gives 3.0 and option 3. Unset carries the
// same values as Adept.
constexpr TierInfo kTiers[] = {{"Unset", 2.0f, 2},      {"Novice", 0.0f, 0}, {"Apprentice", 1.0f, 1}, {"Adept", 2.0f, 2},
                               {"Journeyman", 3.0f, 3}, {"Expert", 4.0f, 4}, {"Master", 5.0f, 5}};
constexpr TierInfo kUnhandled{"Unhandled", 2.0f, 2};

// The session line's lookup reports an unhandled tier; the KSR tick's lookups stay quiet, so the
// error is written once per change of the tiers rather than on every engine tick.
const TierInfo& Tier(DifficultyTier tier, bool report) {
  if (tier < std::size(kTiers)) return kTiers[tier];
  if (report) Log(kLogError, "[Difficulty] Unhandled tier {}, holding Adept.", tier);
  return kUnhandled;
}

// With dealt 3 and taken 6 the packed word is 0x0603: the mask gives back 3 and the shift in Taken
// gives back 6.
DifficultyTier Dealt(std::uint16_t tiers) { return static_cast<DifficultyTier>(tiers & 0xFF); }
DifficultyTier Taken(std::uint16_t tiers) { return static_cast<DifficultyTier>(tiers >> 8); }

// The entry's text is at least as long as the name and begins with it.
bool StartsWith(const hly_wchar* text, RC::StringViewType prefix) {
  for (hly_wchar c : prefix) {
    // A text shorter than the prefix fails at its terminator, so nothing beyond its end is read.
    if (*text == 0 || *text != c) return false;
    ++text;
  }
  return true;
}

bool NameIs(const RC::StringType& name, RC::StringViewType wanted) { return RC::StringViewType(name) == wanted; }

}  // namespace

DifficultyControl::DifficultyControl(ProcessEventCallbackRegistry& callbacks, Brig::Unreal::FPropertyAccessor& properties,
                                     Brig::Unreal::UFunctionCaller& functions, Core::KsrThreadGate& gate)
    : callbacks_(callbacks), properties_(properties), functions_(functions) {
  // The job does not wait for a session: until tiers are set the word is 0, both halves mean
  // Unset, and the player is held at 2.0.
  gate.AddRecurring(jobs_.Job([](DifficultyControl& self) { self.ApplyPlayerOverride(); }));
  callbackId_ = callbacks_.AddPostCallback(
      [this](UObject* object, RC::Unreal::UFunction* function, void* params) { OnProcessEvent(object, function, params); });
  Log(kLogDefault, "[Difficulty] installed.");
}

DifficultyControl::~DifficultyControl() {
  Uninstall();
}

void DifficultyControl::Uninstall() noexcept {
  // An id of 0 means nothing is registered, so an explicit Uninstall followed by the destructor
  // removes the callback only once.
  if (callbackId_ == 0) return;
  callbacks_.RemovePostCallback(callbackId_);  // an exception here ends the process
  callbackId_ = 0;
}

void DifficultyControl::SetSessionTiers(DifficultyTier dealt, DifficultyTier taken) {
  const auto tiers = static_cast<std::uint16_t>(dealt | (taken << 8));
  // The exchange stores the new word and returns the old one in a single step. Sending the same
  // tiers again ends here, with no log line and no new job.
  if (tiers_.exchange(tiers) == tiers) return;
  // Allows one more override line, so the first correction under the new tiers is logged and the
  // later ones are not.
  overrideLogged_.store(false);
  const TierInfo& takenInfo = Tier(taken, true);
  const TierInfo& dealtInfo = Tier(dealt, true);
  Log(kLogDefault, "[Difficulty] Session tiers set to dealt={} taken={}.", dealtInfo.name, takenInfo.name);
  // The job reads the tiers when it runs, not when it is posted, so of two quick changes both jobs
  // write the newer one.
  Core::UeJobQueue::Instance().Post(jobs_.Job([](DifficultyControl& self) { self.SyncDisplayedTier(); }));
}

void DifficultyControl::ApplyPlayerOverride() {
  void* player = *kDifficultyPlayer;
  // Without a player there is nothing to hold; the next tick tries again.
  if (player == nullptr) return;
  // One load covers both tiers, so a change arriving midway cannot mix an old dealt tier with a
  // new taken one.
  const std::uint16_t tiers = tiers_.load();
  const float dealt = Tier(Dealt(tiers), false).gameValue;
  const float taken = Tier(Taken(tiers), false).gameValue;
  const float playerDealt = Game::Field<float>{kDealtValue}.Read(player);
  const float playerTaken = Game::Field<float>{kTakenValue}.Read(player);
  // Exact comparison works here because the values written are the table's own constants and read
  // back unchanged. Writes happen only after something else has altered either value.
  if (playerDealt == dealt && playerTaken == taken) return;
  if (!overrideLogged_.exchange(true)) {
    Log(kLogDefault, "[Difficulty] Overriding player difficulty dealt={} taken={} with dealt={} taken={}.", playerDealt,
        playerTaken, dealt, taken);
  }
  Game::Field<float>{kDealtValue}.Write(player, dealt);
  Game::Field<float>{kTakenValue}.Write(player, taken);
}

// Decides by the option texts, not by the row's position: the first entry whose text begins with
// one of the two keys settles the kind. The row may lie in a setting table or be the parameter
// block of OnSettingChanged, so both must share this layout. A null entry list, a count of zero or
// no matching text gives None.
DifficultyRow DifficultyControl::ClassifyRow(const void* row) {
  static constexpr RC::StringViewType kDealt = HLY_W("Plinth.GameDamageDealtDifficulty");
  static constexpr RC::StringViewType kTaken = HLY_W("Plinth.GameDamageTakenDifficulty");
  const auto* entries = Game::Read<const std::uint8_t*>(row, kRowEntries);
  const auto count = Game::Read<std::int32_t>(row, kRowEntryCount);
  if (entries == nullptr) return DifficultyRow::None;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto* text = Game::Read<const hly_wchar*>(entries + static_cast<std::size_t>(i) * kEntrySize, kEntryText);
    if (text == nullptr) continue;
    if (StartsWith(text, kDealt)) return DifficultyRow::DamageDealt;
    if (StartsWith(text, kTaken)) return DifficultyRow::DamageTaken;
  }
  return DifficultyRow::None;
}

// Reads each table's Settings property as an array header, with the data pointer at byte 0 and the
// element count at byte 8, then steps through it by kRowSize; row 2 starts at byte 624. Rows of
// kind None are passed over. The visitor receives a pointer into the live table, so what it writes
// changes the table itself.
void DifficultyControl::ForEachDifficultyRow(const std::function<void(void* row, DifficultyRow kind)>& visit) const {
  std::vector<UObject*> tables;
  RC::Unreal::UObjectGlobals::FindAllOf(HLY_W("VModernSettingTable"), tables);
  for (UObject* table : tables) {
    if (table == nullptr) continue;
    const void* settings = properties_.GetValuePtr(table, HLY_W("Settings"));
    if (settings == nullptr) continue;
    auto* rows = Game::Read<std::uint8_t*>(settings, 0);
    const auto count = Game::Read<std::int32_t>(settings, 8);
    if (rows == nullptr) continue;
    for (std::int32_t i = 0; i < count; ++i) {
      void* row = rows + static_cast<std::size_t>(i) * kRowSize;
      const DifficultyRow kind = ClassifyRow(row);
      if (kind != DifficultyRow::None) visit(row, kind);
    }
  }
}

// Changes only the option index stored in the tables. A widget already on screen is brought up to
// date separately, in OnSettingChanged.
void DifficultyControl::SyncDisplayedTier() const {
  const std::uint16_t tiers = tiers_.load();
  const std::int32_t dealt = Tier(Dealt(tiers), false).optionIndex;
  const std::int32_t taken = Tier(Taken(tiers), false).optionIndex;
  ForEachDifficultyRow([&](void* row, DifficultyRow kind) {
    if (kind == DifficultyRow::None) {
      Log(kLogError, "[Difficulty] An unclassified row reached the displayed tier sync.");
      return;
    }
    Game::Field<std::int32_t>{kRowOptionIndex}.Write(row, kind == DifficultyRow::DamageDealt ? dealt : taken);
  });
}

void DifficultyControl::PatchDescriptions() {
  // The walk is made once in the life of this object, and later calls return here. A plain bool is
  // enough because the only caller runs on the game thread.
  if (descriptionsPatched_) return;
  descriptionsPatched_ = true;
  static const RC::Unreal::FText kNote(STR("CorvaleMp server controls the difficulty for this session."));
  int rows = 0;
  ForEachDifficultyRow([&](void* row, DifficultyRow) {
    *reinterpret_cast<RC::Unreal::FText*>(static_cast<std::uint8_t*>(row) + kRowDescription) = kNote;
    ++rows;
  });
  Log(kLogDefault, "[Difficulty] Replaced the description on {} difficulty row(s).", rows);
}

void DifficultyControl::OnProcessEvent(UObject* object, RC::Unreal::UFunction* function, void* params) {
  if (object == nullptr || function == nullptr || params == nullptr) return;
  // Runs after every script call: one index comparison, no name text, unless it is one of the two.
  if (canEnterName_ == 0) {
    // FNAME_Add registers the name if the engine does not have it yet, so the index is not 0 and
    // this lookup is not repeated.
    canEnterName_ = RC::Unreal::FName(HLY_W("CanEnter"), RC::Unreal::FNAME_Add).GetComparisonIndex();
    settingChangedName_ = RC::Unreal::FName(HLY_W("OnSettingChanged"), RC::Unreal::FNAME_Add).GetComparisonIndex();
  }
  const std::uint32_t name = function->GetNamePrivate().GetComparisonIndex();
  if (name == canEnterName_) {
    OnCanEnter(object, params);
  } else if (name == settingChangedName_) {
    OnSettingChanged(object, params);
  }
}

void DifficultyControl::OnCanEnter(UObject* object, void* params) {
  RC::Unreal::UClass* cls = object->GetClassPrivate();
  if (cls == nullptr || !NameIs(cls->GetName(), HLY_W("WBP_Modern_Onboarding_Gameplay_C"))) return;
  // The script function has already run, so this zero replaces the answer it left in the first
  // byte of the block. It is written on every call, also after the skip below has been done.
  static_cast<std::uint8_t*>(params)[0] = 0;
  if (onboardingSkipped_) return;
  UObject* library = RC::Unreal::UObjectGlobals::FindFirstOf(HLY_W("VModernOnboardingFunctionLibrary"));
  // The flag is set only when the call succeeds. If the library object is not found or the call
  // fails, the next CanEnter tries again.
  if (library != nullptr && functions_.Call(library, HLY_W("ValidateOnboardingGameplaySettings"))) {
    onboardingSkipped_ = true;
    Log(kLogDefault, "[Difficulty] Skipped the onboarding gameplay page.");
  }
}

void DifficultyControl::SetOpacity(UObject* object, float opacity) const {
  // Callers pass on property lookups unchecked, so a part the widget does not have is simply
  // passed over.
  if (object == nullptr) return;
  functions_.CallWithParams(object, HLY_W("SetRenderOpacity"), &opacity);
}

void DifficultyControl::SetEnabled(UObject* object, bool enabled) const {
  if (object == nullptr) return;
  std::uint8_t block = enabled ? 1 : 0;
  functions_.CallWithParams(object, HLY_W("SetIsEnabled"), &block);
}

void DifficultyControl::OnSettingChanged(UObject* widget, void* params) {
  // The event's parameters are read as a row, which lets every other setting leave here untouched.
  const DifficultyRow kind = ClassifyRow(params);
  if (kind == DifficultyRow::None) return;
  const std::uint16_t tiers = tiers_.load();
  const float value = Tier(kind == DifficultyRow::DamageDealt ? Dealt(tiers) : Taken(tiers), false).gameValue;
  // The tables are corrected before the widget is touched, so a refresh that reads them finds the
  // session's tier and the new description.
  PatchDescriptions();
  SyncDisplayedTier();
  // The block is laid out by hand: the float fills bytes 0 to 3 and two single-byte arguments
  // follow at 4 and 5. It must match the parameters of ApplyNewValue.
  std::uint8_t apply[8] = {};
  std::memcpy(apply, &value, sizeof value);
  apply[4] = 0;
  apply[5] = 1;
  if (!functions_.CallWithParams(widget, HLY_W("ApplyNewValue"), apply)) {
    Log(kLogWarning, "[Difficulty] ApplyNewValue not found on the difficulty row widget.");
  }
  std::uint8_t locked = 1;
  if (!functions_.CallWithParams(widget, HLY_W("UpdateLockState"), &locked)) {
    Log(kLogWarning, "[Difficulty] UpdateLockState not found on the difficulty row widget.");
  }
  void* focus = properties_.GetValuePtr(widget, HLY_W("FocusColor"));
  const void* unfocus = properties_.GetValuePtr(widget, HLY_W("UnfocusColor"));
  if (focus != nullptr && unfocus != nullptr) {
    // Gives the focus colour the same 16 bytes as the unfocused one, so gaining focus no longer
    // changes the colour taken from it.
    std::memmove(focus, unfocus, 16);
  } else {
    Log(kLogWarning, "[Difficulty] Focus colours not found on the difficulty row widget.");
  }
  SetOpacity(properties_.GetObjectValue(widget, HLY_W("FocusBackground")), 0.25f);
  SetOpacity(properties_.GetObjectValue(widget, HLY_W("LeftArrowBox")), 0.0f);
  SetOpacity(properties_.GetObjectValue(widget, HLY_W("RightArrowBox")), 0.0f);
  SetEnabled(properties_.GetObjectValue(widget, HLY_W("LeftArrowButton")), false);
  SetEnabled(properties_.GetObjectValue(widget, HLY_W("RightArrowButton")), false);
  SetOpacity(widget, 0.6f);
  // The refresh comes last, after the value, lock state and colours are set, and carries the
  // session's value rather than the one the player picked.
  float refresh = value;
  if (!functions_.CallWithParams(widget, HLY_W("OnRefreshWidgetRequested"), &refresh)) {
    Log(kLogWarning, "[Difficulty] OnRefreshWidgetRequested not found on the difficulty row widget.");
  }
  Log(kLogDefault, "[Difficulty] Locked row {}.", hly::U8(GetObjectNameOrNull(widget)));
}

}  // namespace Keel::Control
