/*
 * Runs the context's RhiPresent callback ahead of the game's viewport present, then forwards the
 * call with its arguments and result unchanged. Without a context or callback only the game's
 * function runs. An exception from the callback is dropped, so the frame is still presented.
 */
#include "client/engine/game/GameOffsets.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace viewport_present {

using PresentFn = std::uint64_t(GAME_CALL*)(void* viewport, std::int32_t value);
PresentFn g_present = nullptr;
const HookContext* g_context = nullptr;

// Render thread: the overlay draws into the frame before the game presents it.
std::uint64_t GAME_CALL D3D12ViewportPresentChecked(void* viewport, std::int32_t value) {
  if (g_context != nullptr && g_context->RhiPresent) {
    try {
      g_context->RhiPresent();
    } catch (...) {
    }
  }
  return g_present(viewport, value);
}

}  // namespace viewport_present

HookGroup MakeViewportPresentHooks(const HookContext& context) {
  viewport_present::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&viewport_present::D3D12ViewportPresentChecked>(
      Game::Offsets::D3D12ViewportPresentChecked, &viewport_present::g_present, HLY_W("D3D12ViewportPresentChecked"), true);
  return group;
}

}  // namespace Keel::Hooks
