/*
 * Detours three console functions of the game and lets a caller collect the lines printed while a
 * callback runs. ConsolePrint formats each line, appends it to the vector that t_capture points
 * to, if there is one, and then prints it through the game's own function. CaptureConsoleOutput
 * sets that pointer around its callback, so only lines printed on the calling thread are
 * collected. The other two detours pass their arguments on unchanged.
 */
#include <string>
#include <vector>

#include "client/engine/game/GameOffsets.h"
#include "client/core/Log.h"
#include "client/hooks/ConsoleCapture.h"
#include "client/hooks/HookGroups.h"
#include "hly/crt_printf.h"

namespace Keel::Hooks {

namespace console_control {

constexpr std::uint64_t kProcessConsoleExec = Game::Offsets::ProcessConsoleExec;
constexpr std::uint64_t kConsoleSetState = Game::Offsets::ConsoleSetState;
constexpr std::uint64_t kConsolePrint = Game::Offsets::ConsolePrint;

using ExecFn = std::uint64_t(GAME_CALL*)(void*, void*, void*, void*);
using PrintFn = void(GAME_CALL*)(const char* format, ...);
ExecFn g_exec = nullptr;
ExecFn g_setState = nullptr;
PrintFn g_print = nullptr;

// Null while nothing captures on this thread. Otherwise it points at a local vector of a running
// CaptureConsoleOutput, so it has to be put back before that call returns.
thread_local std::vector<std::string>* t_capture = nullptr;

std::uint64_t GAME_CALL ProcessConsoleExec(void* a, void* b, void* c, void* d) { return g_exec(a, b, c, d); }
std::uint64_t GAME_CALL ConsoleSetState(void* a, void* b, void* c, void* d) { return g_setState(a, b, c, d); }

// Formats the line itself, as the C runtime does, and hands the game only "%s": a line is never
// interpreted as a format twice.
void GAME_CALL ConsolePrint(const char* format, ...);
void GAME_CALL ConsolePrint(const char* format, ...) {
  DetourScope<&ConsolePrint> scope;
  GAME_VA_LIST args;
  GAME_VA_START(args, format);
  GAME_VA_LIST measure;
  GAME_VA_COPY(measure, args);
  // Measuring uses up the argument list it walks, so it works on a copy and leaves args unread for
  // _vsnprintf.
  const int length = format != nullptr ? _vscprintf(format, measure) : -1;
  GAME_VA_END(measure);
  if (length < 0) {
    GAME_VA_END(args);
    Core::Log(Core::kLogError, "[ConsoleControlHook] A console line could not be formatted; printing its format string.");
    g_print("%s", format != nullptr ? format : "");
    return;
  }
  // The measured length leaves out the terminator: "abc" measures 3, gets 4 bytes here and is cut
  // back to 3 after writing.
  std::string line(static_cast<std::size_t>(length) + 1, '\0');
  const int written = _vsnprintf(line.data(), line.size(), format, args);
  GAME_VA_END(args);
  line.resize(written >= 0 ? static_cast<std::size_t>(written) : 0u);
  if (t_capture != nullptr) t_capture->push_back(line);
  g_print("%s", line.c_str());
}

}  // namespace console_control

std::vector<std::string> CaptureConsoleOutput(const std::function<void(void*)>& fn, void* argument) {
  std::vector<std::string> lines;
  // Puts the previous pointer back even if fn throws. With nested captures the inner one gets the
  // lines until it ends, then the outer one goes on collecting.
  struct Reset {
    std::vector<std::string>* previous;
    ~Reset() { console_control::t_capture = previous; }
  } reset{console_control::t_capture};
  console_control::t_capture = &lines;
  fn(argument);
  return lines;
}

HookGroup MakeConsoleControlHooks(const HookContext&) {
  namespace cc = console_control;
  HookGroup group;
  group.AddDetourHook<&cc::ProcessConsoleExec>(cc::kProcessConsoleExec, &cc::g_exec, HLY_W("ProcessConsoleExec"), true);
  group.AddDetourHook<&cc::ConsoleSetState>(cc::kConsoleSetState, &cc::g_setState, HLY_W("ConsoleSetState"), false);
  group.AddDetourHook<&cc::ConsolePrint>(cc::kConsolePrint, &cc::g_print, HLY_W("ConsolePrint"), true);
  return group;
}

}  // namespace Keel::Hooks
