/*
 * Tells the managed client when the engine has switched its culture. The detour lets the game's
 * function run first, passes the name on only if that returned true, and hands the game's result
 * back unchanged.
 */
#include <Unreal/FString.hpp>

#include "client/engine/game/GameOffsets.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace culture {

constexpr std::uint64_t kSetCurrentCulture = Game::Offsets::SetCurrentCulture;
using SetCultureFn = bool(GAME_CALL*)(void* engine, const RC::Unreal::FString* name, void*, void*);
SetCultureFn g_setCulture = nullptr;
const HookContext* g_context = nullptr;

// After the engine switched its culture, the managed client learns the new one.
bool GAME_CALL SetCurrentCulture(void* engine, const RC::Unreal::FString* name, void* a, void* b) {
  const bool switched = g_setCulture(engine, name, a, b);
  if (!switched || name == nullptr || g_context == nullptr) return switched;
  const auto* chars = name->GetCharArray();
  try {
    // A name without a character array is passed on as an empty string.
    g_context->Controls.CultureControl->ApplyCulture(chars != nullptr ? hly::WString(chars) : hly::WString());
  } catch (...) {
    // Never into the game's code.
  }
  return switched;
}

}  // namespace culture

HookGroup MakeCultureHooks(const HookContext& context) {
  // Only the address is stored, so the context has to live as long as the hook can be called.
  culture::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&culture::SetCurrentCulture>(culture::kSetCurrentCulture, &culture::g_setCulture,
                                                   HLY_W("SetCurrentCulture"), true);
  return group;
}

}  // namespace Keel::Hooks
