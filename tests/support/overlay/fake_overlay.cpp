// fake_overlay.so: the overlay's exports, recording. The layout and settings blocks are read with
// this file's own offsets (settings: three UTF-16 text pointers at 0, 8, 16; z-order at 24).
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>

#include "tests/support/overlay/FakeOverlay.h"

// C linkage keeps the names unmangled so that a lookup by name finds them, and default visibility
// exports them even in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using hly::test::FakeOverlayCall;
using hly::test::FakeOverlayState;

namespace {

// Created on first use and never deleted, so calls that come late, during shutdown for instance,
// still find a valid state and lock.
FakeOverlayState& State() {
  static FakeOverlayState* s = new FakeOverlayState;
  return *s;
}

// The handle lies inside this library, so it names the module that issued it.
char g_handle[16];

// Widens each argument to 64 bits: pointers become their address, bools 0 or 1, and a negative int
// is sign-extended, so -1 is recorded as 0xFFFFFFFFFFFFFFFF. It takes the state's lock itself, and
// that mutex is not recursive, so a caller must not hold it.
template <class... A>
void Record(const char* name, A... args) {
  FakeOverlayState& s = State();
  std::lock_guard g(s.lock);
  s.calls.push_back({name, {(std::uint64_t)(args)...}});
}

// Also takes the lock, so it must be called without it. A value programmed between two calls is
// seen by the next one.
std::int64_t Result(const char* name, std::int64_t fallback) {
  FakeOverlayState& s = State();
  std::lock_guard g(s.lock);
  auto it = s.results.find(name);
  return it != s.results.end() ? it->second : fallback;
}

// The binding's slots: recording, each answering its programmed result (0 by default).
template <int I>
std::uint64_t Slot(std::uint64_t a0, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3, std::uint64_t a4,
                   std::uint64_t a5) {
  // Each instance of the template has its own name, from "Binding1" to "Binding16", which is also
  // the key for its programmed result. Six arguments are recorded whatever the caller passed, so
  // the values beyond a slot's real arguments mean nothing.
  static const std::string name = "Binding" + std::to_string(I);
  Record(name.c_str(), a0, a1, a2, a3, a4, a5);
  return static_cast<std::uint64_t>(Result(name.c_str(), 0));
}
// Shifts the sequence by one, because slot 0 holds the context: index 0 fills slot 1 and index 15
// fills slot 16.
template <int... I>
void FillSlots(std::uint64_t* slots, std::integer_sequence<int, I...>) {
  ((slots[I + 1] = reinterpret_cast<std::uint64_t>(&Slot<I + 1>)), ...);
}

// Copies the text up to its terminating zero, so the test can read it after the caller has freed
// its settings. A null pointer gives an empty string.
std::u16string ReadText(const std::uint8_t* settings, std::size_t offset) {
  const char16_t* text;
  std::memcpy(&text, settings + offset, 8);
  return text != nullptr ? std::u16string(text) : std::u16string();
}

}  // namespace

// Not recorded, so a test that fetches the state does not disturb the list of calls.
FAKE_EXPORT FakeOverlayState* FakeOverlay_State() { return &State(); }

// Returns the handle even when the programmed status is not 0; the caller learns of a failure from
// the status or from IsAvailable. The call is recorded before the lock is taken, since Record
// locks too.
FAKE_EXPORT void* HalyardCefUnreal_Create(const void* layout, const void* settings, std::int32_t* status) {
  Record("HalyardCefUnreal_Create", layout, settings, status);
  FakeOverlayState& s = State();
  std::lock_guard g(s.lock);
  // The full fixed size is read, so a block that is given must be at least 152 bytes for the
  // layout and 32 for the settings. A null block leaves the copy from an earlier Create in place.
  if (layout != nullptr) std::memcpy(s.layout, layout, FakeOverlayState::kLayoutSize);
  if (settings != nullptr) {
    std::memcpy(s.settings, settings, FakeOverlayState::kSettingsSize);
    for (int i = 0; i < 3; ++i) s.settingsTexts[i] = ReadText(s.settings, 8 * i);
  }
  ++s.creates;
  if (status != nullptr) *status = s.createStatus;
  s.handle = g_handle;
  return g_handle;
}

FAKE_EXPORT void HalyardCefUnreal_Teardown(void* h) { Record("HalyardCefUnreal_Teardown", h); }
// Only recorded: the state and the handle stay valid, so a test can still examine the calls made
// after a destroy.
FAKE_EXPORT void HalyardCefUnreal_Destroy(void* h) { Record("HalyardCefUnreal_Destroy", h); }
// Reads createStatus at the time of the call, so a test can change the answer after Create. Any
// handle but null is accepted.
FAKE_EXPORT bool HalyardCefUnreal_IsAvailable(void* h) {
  Record("HalyardCefUnreal_IsAvailable", h);
  std::lock_guard g(State().lock);
  return h != nullptr && State().createStatus == 0;
}
FAKE_EXPORT void HalyardCefUnreal_OnGameThreadTick(void* h) { Record("HalyardCefUnreal_OnGameThreadTick", h); }
FAKE_EXPORT void HalyardCefUnreal_OnRhiPresent(void* h, void* a, void* b, void* c) {
  Record("HalyardCefUnreal_OnRhiPresent", h, a, b, c);
  // A programmed present lasts that long and records its end (the render thread's view of a destroy).
  if (const std::int64_t ms = Result("HalyardCefUnreal_OnRhiPresent.ms", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Record("HalyardCefUnreal_OnRhiPresent.end", h);
  }
}
FAKE_EXPORT void HalyardCefUnreal_OnEnteredGameplay(void* h, void* world) {
  Record("HalyardCefUnreal_OnEnteredGameplay", h, world);
}
FAKE_EXPORT void HalyardCefUnreal_OnLeavingGameplay(void* h) { Record("HalyardCefUnreal_OnLeavingGameplay", h); }
// Hands out the same array inside the state each time, refilled on every call: the handle first as
// the context, then 16 functions, 17 values of 8 bytes or 136 in all. A null handle is recorded
// but gets null.
FAKE_EXPORT void* HalyardCefUnreal_GetNativeBinding(void* h) {
  Record("HalyardCefUnreal_GetNativeBinding", h);
  if (h == nullptr) return nullptr;
  FakeOverlayState& s = State();
  std::lock_guard g(s.lock);
  s.binding[0] = reinterpret_cast<std::uint64_t>(h);
  FillSlots(s.binding, std::make_integer_sequence<int, FakeOverlayState::kBindingSlots - 1>());
  return s.binding;
}

// Debug verbs: the handle first; bool verbs answer 1 and status verbs 0 unless programmed.
#define BOOL_RESULT(name) static_cast<bool>(Result(#name, 1))
// The export's own name, turned into a string, is the key in results, so programming uses the same
// name that appears in the calls. The stored 64-bit value is cut to 32 bits.
#define STATUS_RESULT(name) static_cast<std::int32_t>(Result(#name, 0))

FAKE_EXPORT void HalyardCefDebug_SetOverlayVisible(void* h, bool visible) {
  Record("HalyardCefDebug_SetOverlayVisible", h, visible);
}
FAKE_EXPORT bool HalyardCefDebug_VerifyTextureSeam(void* h) {
  Record("HalyardCefDebug_VerifyTextureSeam", h);
  return BOOL_RESULT(HalyardCefDebug_VerifyTextureSeam);
}
// Answers true whatever results holds, as StopLoop does; a programmed value has no effect on these
// two.
FAKE_EXPORT bool HalyardCefDebug_PresentNone(void* h) {
  Record("HalyardCefDebug_PresentNone", h);
  return true;
}
FAKE_EXPORT bool HalyardCefDebug_StartLoop(void* h) {
  Record("HalyardCefDebug_StartLoop", h);
  return BOOL_RESULT(HalyardCefDebug_StartLoop);
}
FAKE_EXPORT bool HalyardCefDebug_StopLoop(void* h) {
  Record("HalyardCefDebug_StopLoop", h);
  return true;
}
FAKE_EXPORT bool HalyardCefDebug_PresentBrowser(void* h) {
  Record("HalyardCefDebug_PresentBrowser", h);
  return BOOL_RESULT(HalyardCefDebug_PresentBrowser);
}
FAKE_EXPORT std::int32_t HalyardCefDebug_SendMouseMove(void* h, int x, int y, int modifiers) {
  Record("HalyardCefDebug_SendMouseMove", h, x, y, modifiers);
  return STATUS_RESULT(HalyardCefDebug_SendMouseMove);
}
// The flag is recorded as 0 or 1 between button and clicks, so a release of button 0 at 10, 20
// with one click and no modifiers gives the handle, then 10, 20, 0, 1, 1, 0.
FAKE_EXPORT std::int32_t HalyardCefDebug_SendMouseButton(void* h, int x, int y, int button, bool released, int clicks,
                                                         int modifiers) {
  Record("HalyardCefDebug_SendMouseButton", h, x, y, button, released, clicks, modifiers);
  return STATUS_RESULT(HalyardCefDebug_SendMouseButton);
}
FAKE_EXPORT std::int32_t HalyardCefDebug_SendMouseWheel(void* h, int x, int y, int dx, int dy, int modifiers) {
  Record("HalyardCefDebug_SendMouseWheel", h, x, y, dx, dy, modifiers);
  return STATUS_RESULT(HalyardCefDebug_SendMouseWheel);
}
// Records the address of the text, not its characters; a test can read them through it only while
// the caller's buffer is alive.
FAKE_EXPORT std::int32_t HalyardCefDebug_SendText(void* h, const char* utf8) {
  Record("HalyardCefDebug_SendText", h, utf8);
  return STATUS_RESULT(HalyardCefDebug_SendText);
}
FAKE_EXPORT std::int32_t HalyardCefDebug_SendKey(void* h, int key, int modifiers) {
  Record("HalyardCefDebug_SendKey", h, key, modifiers);
  return STATUS_RESULT(HalyardCefDebug_SendKey);
}
FAKE_EXPORT bool HalyardCefDebug_SetFocused(void* h, bool focused) {
  Record("HalyardCefDebug_SetFocused", h, focused);
  return BOOL_RESULT(HalyardCefDebug_SetFocused);
}
// Copies the 12 programmed bytes whenever a result is given, even if the programmed status is not
// 0, so the buffer must hold 12 bytes.
FAKE_EXPORT std::int32_t HalyardCefDebug_ProbeSurfaceCentre(void* h, void* result) {
  Record("HalyardCefDebug_ProbeSurfaceCentre", h, result);
  if (result != nullptr) {
    std::lock_guard g(State().lock);
    std::memcpy(result, State().probe, sizeof State().probe);
  }
  // The status lookup takes the lock itself, so the guard above has to end with its block first;
  // otherwise this would deadlock.
  return STATUS_RESULT(HalyardCefDebug_ProbeSurfaceCentre);
}
FAKE_EXPORT std::int32_t HalyardCefDebug_ProbeSurface(void* h, int x, int y, void* result) {
  Record("HalyardCefDebug_ProbeSurface", h, x, y, result);
  if (result != nullptr) {
    std::lock_guard g(State().lock);
    std::memcpy(result, State().probe, sizeof State().probe);
    // The requested point replaces the programmed one in bytes 0 to 7, so only the four colour
    // bytes at 8 to 11 come from the probe.
    std::memcpy(result, &x, 4);
    std::memcpy(static_cast<char*>(result) + 4, &y, 4);
  }
  return STATUS_RESULT(HalyardCefDebug_ProbeSurface);
}
FAKE_EXPORT void HalyardCefDebug_LogStats(void* h) { Record("HalyardCefDebug_LogStats", h); }
FAKE_EXPORT bool HalyardCefDebug_RefreshViewSize(void* h) {
  Record("HalyardCefDebug_RefreshViewSize", h);
  return BOOL_RESULT(HalyardCefDebug_RefreshViewSize);
}
FAKE_EXPORT bool HalyardCefDebug_InvalidatePage(void* h) {
  Record("HalyardCefDebug_InvalidatePage", h);
  return BOOL_RESULT(HalyardCefDebug_InvalidatePage);
}
FAKE_EXPORT bool HalyardCefDebug_RehidePage(void* h) {
  Record("HalyardCefDebug_RehidePage", h);
  return BOOL_RESULT(HalyardCefDebug_RehidePage);
}
FAKE_EXPORT void HalyardCefDebug_LogWidgetSlot(void* h) { Record("HalyardCefDebug_LogWidgetSlot", h); }
// Unlike the other status verbs this one answers 3 when nothing is programmed, so a test that
// wants 0 must set it.
FAKE_EXPORT std::int32_t HalyardCefDebug_SetNamedPlacement(void* h, int index) {
  Record("HalyardCefDebug_SetNamedPlacement", h, index);
  return static_cast<std::int32_t>(Result("HalyardCefDebug_SetNamedPlacement", 3));
}
FAKE_EXPORT void HalyardCefDebug_SetDrawnSize(void* h, int width, int height) {
  Record("HalyardCefDebug_SetDrawnSize", h, width, height);
}
// The partial build lacks this one entry.
#ifndef FAKE_OVERLAY_PARTIAL
FAKE_EXPORT void HalyardCefDebug_SetResizeDelay(void* h, int milliseconds) {
  Record("HalyardCefDebug_SetResizeDelay", h, milliseconds);
}
#endif
