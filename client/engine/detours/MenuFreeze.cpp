/*
 * Decides for each freeze and unfreeze request whether it is kept from the game, and counts the
 * freezes that were kept back. A bypassed freeze adds one under its reason and one to an atomic
 * total; an unfreeze of the same reason takes one off both. The map belongs to the game thread
 * alone, while the total lets another thread ask whether a freeze is outstanding. A finished load
 * empties both.
 */
#include "client/engine/detours/MenuFreeze.h"

#include <Unreal/NameTypes.hpp>

#include <atomic>
#include <string>
#include <unordered_map>

#include "client/core/Log.h"
#include "hly/text.h"

namespace Keel::Hooks {

namespace {

constexpr hly::WStringView kMenuStateReason = HLY_W("MenuStateHandler::UpdateMenuState");

// The number fills the high 32 bits and the index the low 32, so reasons differing only in number
// are counted apart: number 1 with index 5 gives 0x100000005.
std::uint64_t NameValue(const RC::Unreal::FName& name) {
  return (static_cast<std::uint64_t>(name.GetNumber()) << 32) | name.GetComparisonIndex();
}

std::string ReasonText(const RC::Unreal::FName* reason) {
  return reason == nullptr ? std::string("<null>") : hly::U8(reason->ToString());
}

// Touched only by the freeze detours and the load-finished hook, all on the game thread.
std::unordered_map<std::uint64_t, std::int32_t>& BypassedFreezes() {
  static std::unordered_map<std::uint64_t, std::int32_t> freezes;
  return freezes;
}
std::atomic<std::int32_t> g_bypassedFreezeCount{0};
std::atomic<std::uint32_t> g_gameUpdateThreadId{0};

}  // namespace

bool BypassFreeze(const RC::Unreal::FName* reason, bool freezeOlderEngine, bool inGameplay) {
  const std::string text = ReasonText(reason);
  if (reason != nullptr && inGameplay && reason->ToString() == kMenuStateReason) {
    ++BypassedFreezes()[NameValue(*reason)];
    g_bypassedFreezeCount.fetch_add(1);
    Core::Log(Core::kLogWarning, "[MenuFreeze] BYPASSED freeze '{}' freezeCorvale={}", text, freezeOlderEngine);
    return true;
  }
  Core::Log(Core::kLogDefault, "[MenuFreeze] freeze '{}' freezeCorvale={}", text, freezeOlderEngine);
  return false;
}

// Gameplay is not asked about here: a freeze held back during gameplay must be matched even after
// gameplay ends, or the game would get an unfreeze without its freeze.
bool BypassUnfreeze(const RC::Unreal::FName* reason) {
  const std::string text = ReasonText(reason);
  if (reason != nullptr) {
    auto& freezes = BypassedFreezes();
    const auto it = freezes.find(NameValue(*reason));
    if (it != freezes.end()) {
      // The count before the decrement is tested: 1 erases the entry, 2 leaves it with 1.
      if (it->second-- <= 1) freezes.erase(it);
      g_bypassedFreezeCount.fetch_sub(1);
      Core::Log(Core::kLogWarning, "[MenuFreeze] BYPASSED unfreeze '{}'", text);
      return true;
    }
  }
  Core::Log(Core::kLogDefault, "[MenuFreeze] unfreeze '{}'", text);
  return false;
}

bool IsOriginalGameFrozen() { return g_bypassedFreezeCount.load() > 0; }

void ClearStaleBypassedFreezes() {
  auto& freezes = BypassedFreezes();
  std::int64_t sum = 0;
  for (const auto& [name, count] : freezes) sum += count;
  freezes.clear();
  if (sum != 0 || g_bypassedFreezeCount.load() != 0) {
    g_bypassedFreezeCount.exchange(0);
    Core::Log(Core::kLogDefault, "[MenuFreeze] Cleared {} stale bypassed freezes on load finish.", sum);
  }
}

void NoteGameUpdateThread(std::uint32_t threadId) { g_gameUpdateThreadId.exchange(threadId); }
bool IsGameUpdateThread(std::uint32_t threadId) { return g_gameUpdateThreadId.load() == threadId; }

}  // namespace Keel::Hooks
