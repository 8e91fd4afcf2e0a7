/*
 * Stands in for the game side of a viewport: the widget, focus and present calls report a pending
 * row through ReachPending, and the rest do nothing. Where a result is expected it is false.
 */
#include "overlay/src/UnrealCefViewport.h"

#include "client/core/Pending.h"

namespace Halyard::Cef::Unreal {

namespace {

const Keel::Core::PendingRow& kWidget = HLY_PENDING(overlay, "The overlay widget of a viewport");
const Keel::Core::PendingRow& kPresent = HLY_PENDING(overlay, "Presenting a browser in a viewport");

}  // namespace

void UnrealCefViewport::SetVisible(bool) { Keel::Core::ReachPending(kWidget); }
void UnrealCefViewport::SetFocused(bool) { Keel::Core::ReachPending(kWidget); }
void UnrealCefViewport::SetFocusable(bool) { Keel::Core::ReachPending(kWidget); }

bool UnrealCefViewport::PresentBrowser(bool) {
  Keel::Core::ReachPending(kPresent);
  return false;
}

bool UnrealCefViewport::PresentNone() {
  Keel::Core::ReachPending(kPresent);
  return false;
}

void UnrealCefViewport::EnterWorld(void*) { Keel::Core::ReachPending(kWidget); }
// These three stay silent, unlike EnterWorld: Tick and OnPresent run every frame and would repeat
// a report endlessly.
void UnrealCefViewport::LeaveWorld() {}
void UnrealCefViewport::Tick() {}
void UnrealCefViewport::OnPresent(std::uint64_t, std::uint64_t) {}

}  // namespace Halyard::Cef::Unreal
