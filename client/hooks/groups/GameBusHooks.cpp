/*
 * Traces the events that pass through the game's event bus. There is one detour for each payload
 * kind of the dispatch function, and one on the virtual method with which the bus processes
 * events. Each detour runs the game's function first with unchanged arguments and then writes the
 * event's name to the trace log, if the context has one. Exceptions from tracing are caught, so
 * they cannot reach the game.
 */
#include <cstring>
#include <string>

#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/CrashHandler.h"
#include "client/core/Log.h"
#include "client/core/ProcessTraceLog.h"
#include "client/engine/game/GameModule.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace game_bus {

constexpr std::uint64_t kDispatch = Game::Offsets::DispatchGameBusEvent;
constexpr std::uint64_t kDispatchPtr = Game::Offsets::DispatchGameBusEvent_Ptr;
constexpr std::uint64_t kDispatchBool = Game::Offsets::DispatchGameBusEvent_Bool;
constexpr std::uint64_t kDispatchInt = Game::Offsets::DispatchGameBusEvent_Int;
constexpr std::uint64_t kDispatchFloat = Game::Offsets::DispatchGameBusEvent_Float;
constexpr std::uint64_t kDispatchPtrRefCount = Game::Offsets::DispatchGameBusEvent_PtrRefCount;
constexpr std::uint64_t kGetGameEventBus = Game::Offsets::GetGameEventBus;
constexpr std::size_t kProcessEventBusSlot = 26;
constexpr std::int32_t kStackFrames = 24;

const HookContext* g_context = nullptr;

// A null name becomes a visible placeholder, so callers can log without checking.
std::string Widened(const char* name) { return name == nullptr ? std::string("<null>") : hly::U8(hly::WidenBytes(name)); }

// Every dispatched event is traced; those speaking of freezing or pausing also warn with a stack.
void TraceGameBusEvent(const char* name, const char* label) {
  try {
    const std::string text = Widened(name);
    if (g_context->TraceLog != nullptr) {
      g_context->TraceLog->Write("[DispatchEvent] Event fired: {} | Payload type: {}", text, label);
    }
    // A null name is still traced above, but there is no text to search below.
    if (name == nullptr) return;
    const std::string_view view(name);
    // A case-sensitive search anywhere in the name: "OnPauseMenu" matches, "onpausemenu" does not.
    // Names containing "Original" get the warning and the stack too.
    if (view.find("Freeze") == std::string_view::npos && view.find("Pause") == std::string_view::npos &&
        view.find("Original") == std::string_view::npos) {
      return;
    }
    Core::Log(Core::kLogWarning, "[BusFreeze] {} ({})", text, label);
    // The detour is still inside the dispatching caller's call at this point, so the stack shows
    // who fired the event even though the game has already handled it.
    Core::CrashHandler::LogStackTrace(HLY_W("BusFreeze"), kStackFrames, 0);
  } catch (...) {
    // Tracing never reaches the game.
  }
}

// One detour per payload kind: the game dispatches first, then the event is traced.
template <typename Payload, const char* Label>
struct Dispatch {
  using Fn = void(GAME_CALL*)(void*, void*, void*, const char*, void*, Payload);
  // Each instantiation has its own trampoline. DispatchPtr and DispatchPtrRefCount both carry a
  // void*, so only their labels keep them apart: with the same label they would be one type, and
  // two hooks would share one detour and one trampoline.
  static inline Fn trampoline = nullptr;
  // The payload keeps its own type, bool, int, float or pointer, so that it is passed on the way
  // the game's function expects it.
  static void GAME_CALL Detour(void* a, void* b, void* c, const char* name, void* d, Payload payload) {
    trampoline(a, b, c, name, d, payload);
    TraceGameBusEvent(name, Label);
  }
};
using NoPayloadFn = void(GAME_CALL*)(void*, void*, void*, const char*, void*);
NoPayloadFn g_dispatch = nullptr;
void GAME_CALL DispatchGameBusEvent(void* a, void* b, void* c, const char* name, void* d) {
  g_dispatch(a, b, c, name, d);
  TraceGameBusEvent(name, "None");
}
// Named arrays, because a string literal cannot be a template argument while an array with static
// storage can.
constexpr char kPointer[] = "Pointer";
constexpr char kBool[] = "Bool";
constexpr char kInt[] = "Int";
constexpr char kFloat[] = "Float";
constexpr char kPtrRefCount[] = "PtrRefCount";
using DispatchPtr = Dispatch<void*, kPointer>;
using DispatchBool = Dispatch<bool, kBool>;
using DispatchInt = Dispatch<std::int32_t, kInt>;
using DispatchFloat = Dispatch<float, kFloat>;
using DispatchPtrRefCount = Dispatch<void*, kPtrRefCount>;

using ProcessBusFn = void(GAME_CALL*)(void* owner, void* value, const char* name, void* other);
ProcessBusFn g_processBus = nullptr;
void GAME_CALL ProcessEventBus(void* owner, void* value, const char* name, void* other) {
  g_processBus(owner, value, name, other);
  try {
    if (g_context->TraceLog != nullptr) g_context->TraceLog->Write("[ProcessBusEvent] Event processed: {}", Widened(name));
  } catch (...) {
  }
}

void* GetGameEventBus() {
  using GetBusFn = void*(GAME_CALL*)();
  // The base is added to the offset at each call, so g_GameBase must be set before the first one.
  return reinterpret_cast<GetBusFn>(Core::g_GameBase + kGetGameEventBus)();
}

}  // namespace game_bus

HookGroup MakeGameBusHooks(const HookContext& context) {
  namespace gb = game_bus;
  // Set before the hooks are added, since the tracing code reads it without a null check.
  gb::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&gb::DispatchGameBusEvent>(gb::kDispatch, &gb::g_dispatch, HLY_W("DispatchGameBusEvent"), true);
  group.AddDetourHook<&gb::DispatchPtr::Detour>(gb::kDispatchPtr, &gb::DispatchPtr::trampoline,
                                                HLY_W("DispatchGameBusEvent_Ptr"), true);
  group.AddDetourHook<&gb::DispatchBool::Detour>(gb::kDispatchBool, &gb::DispatchBool::trampoline,
                                                 HLY_W("DispatchGameBusEvent_Bool"), true);
  group.AddDetourHook<&gb::DispatchInt::Detour>(gb::kDispatchInt, &gb::DispatchInt::trampoline,
                                                HLY_W("DispatchGameBusEvent_Int"), true);
  group.AddDetourHook<&gb::DispatchFloat::Detour>(gb::kDispatchFloat, &gb::DispatchFloat::trampoline,
                                                  HLY_W("DispatchGameBusEvent_Float"), true);
  group.AddDetourHook<&gb::DispatchPtrRefCount::Detour>(gb::kDispatchPtrRefCount, &gb::DispatchPtrRefCount::trampoline,
                                                        HLY_W("DispatchGameBusEvent_PtrRefCount"), true);
  // Hooked through a table slot instead of a fixed address, so it needs a bus object to find the
  // table, which GetGameEventBus supplies.
  group.AddVTableHook(gb::kProcessEventBusSlot, &gb::ProcessEventBus, &gb::g_processBus, &gb::GetGameEventBus,
                      HLY_W("ProcessEventBus"), true);
  return group;
}

}  // namespace Keel::Hooks
