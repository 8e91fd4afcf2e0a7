#include <Unreal/UObject.hpp>

#include <string>

#include "client/core/ProcessTraceLog.h"
#include "client/engine/game/GameOffsets.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace call_trace {

using InvokeFn = void(GAME_CALL*)(void* function, void* object, void*, void*);
using ScriptFn = void(GAME_CALL*)(void* context, void* function, void*, void*, void*);
InvokeFn g_invoke = nullptr;
ScriptFn g_script = nullptr;
const HookContext* g_context = nullptr;

// Shared by both detours; per thread, so nested calls on different threads do not mix.
thread_local std::int32_t t_callDepth = 0;

std::string NameOf(void* object) {
  return object == nullptr ? std::string("<null>") : hly::U8(static_cast<RC::Unreal::UObject*>(object)->GetName());
}

// The line of a call, written after it returned. Out of line and in the game's convention, like
// everything the detours call, so that the detours themselves save no registers for it.
void GAME_CALL WriteInvokeLine(Core::ProcessTraceLog* trace, std::int32_t depth, void* function,
                               void* object) noexcept {
  try {
    trace->Write("{}UFunction: {} (UObject: {})", std::string(2 * static_cast<std::size_t>(depth - 1), ' '),
                 NameOf(function), NameOf(object));
  } catch (...) {
  }
}

void GAME_CALL WriteScriptLine(Core::ProcessTraceLog* trace, std::int32_t depth, void* function,
                               void* context) noexcept {
  try {
    trace->Write("{}ProcessScriptFunction: {} (Context Object: {})",
                 std::string(2 * static_cast<std::size_t>(depth - 1), ' '), NameOf(function), NameOf(context));
  } catch (...) {
  }
}

// Every Blueprint call passes here: nothing but the depth and the flag test while tracing is off.
// Both detours are inlined into their guard's wrapper, which saves the call a frame of its own.
HLY_ALWAYS_INLINE void GAME_CALL Invoke(void* function, void* object, void* a, void* b) {
  std::int32_t& callDepth = t_callDepth;  // one thread-local lookup per call
  ++callDepth;
  g_invoke(function, object, a, b);
  const std::int32_t depth = callDepth--;
  Core::ProcessTraceLog* trace = g_context->TraceLog;
  if (trace != nullptr && trace->Tracing()) [[unlikely]]
    WriteInvokeLine(trace, depth, function, object);
}

HLY_ALWAYS_INLINE void GAME_CALL ProcessScriptFunction(void* context, void* function, void* a, void* b, void* c) {
  std::int32_t& callDepth = t_callDepth;
  ++callDepth;
  g_script(context, function, a, b, c);
  const std::int32_t depth = callDepth--;
  Core::ProcessTraceLog* trace = g_context->TraceLog;
  if (trace != nullptr && trace->Tracing()) [[unlikely]]
    WriteScriptLine(trace, depth, function, context);
}

}  // namespace call_trace

HookGroup MakeUFunctionTraceHooks(const HookContext& context) {
  call_trace::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&call_trace::Invoke>(Game::Offsets::UFunctionInvoke, &call_trace::g_invoke, HLY_W("Invoke"), true);
  group.AddDetourHook<&call_trace::ProcessScriptFunction>(Game::Offsets::ProcessScriptFunction, &call_trace::g_script,
                                                          HLY_W("ProcessScriptFunction"), true);
  return group;
}

}  // namespace Keel::Hooks
