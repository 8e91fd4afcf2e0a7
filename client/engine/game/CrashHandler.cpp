/*
 * Logs access violations and unhandled exceptions without resolving either. The vectored handler
 * runs before the handlers in the faulting code and reports the place, the stack, the registers
 * and any Blueprint frame they lead to, then lets the search continue. The top-level filter writes
 * a shorter report and passes the exception to the filter it replaced. Values found in registers
 * are probed with SafeReadBytes before they are used as pointers, and code addresses are printed
 * as module plus offset where a module is known.
 */
#include "client/engine/game/CrashHandler.h"

#include <Unreal/UObject.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "client/core/Log.h"
#include "client/engine/game/GameModule.h"

namespace Keel::Core {

namespace {

constexpr std::uint64_t kDefaultImageBase = 0x140000000;
constexpr DWORD kAccessViolation = 0xC0000005u;

std::atomic<PVOID> g_vectoredHandle{nullptr};
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_previousFilter{nullptr};
std::atomic<bool> g_filterInstalled{false};
std::atomic<std::uint64_t> g_lastFaultAddress{0};
std::atomic<std::int32_t> g_repeatCount{0};
// Set while this thread writes a report: a fault inside the report is not reported again.
thread_local bool t_reporting = false;

// Rejects the lowest 64 KB, where a null pointer plus a small field offset lands, and addresses
// above the user half of the x64 address space. 0x18, a field of a null frame, is refused without
// a system call.
bool Plausible(std::uint64_t address) { return address >= 0x10000 && address <= 0x7FFFFFFFFFFF; }

// Zero stands for an unreadable word as well as a real zero, and a partial read counts as
// unreadable.
std::uint64_t ReadWord(std::uint64_t address) {
  std::uint64_t value = 0;
  if (!Plausible(address)) return 0;
  if (SafeReadBytes(reinterpret_cast<const void*>(address), &value, 8) != 8) return 0;
  return value;
}

// A register or field may hold anything: the engine header must be readable before the loader's
// liveness test looks at it.
bool IsLiveObject(std::uint64_t value) {
  if (!Plausible(value) || value % alignof(RC::Unreal::UObject) != 0) return false;  // objects are aligned
  std::uint8_t header[0x28];
  if (SafeReadBytes(reinterpret_cast<const void*>(value), header, sizeof header) != sizeof header) return false;
  return RC::Unreal::UObject::IsReal(reinterpret_cast<const void*>(value));
}

// Tests the value itself, so a caller may pass one it has not checked; a dead one is printed as a
// bare pointer.
std::string FullName(std::uint64_t value) {
  const auto* object = reinterpret_cast<const RC::Unreal::UObject*>(value);
  if (!IsLiveObject(value)) return fmt::format("InvalidObject_{}", static_cast<const void*>(object));
  return hly::U8(object->GetFullName());
}

std::string Bare(std::uint64_t address) { return fmt::format("0x{:X}", address); }

void LogRegisters(const CONTEXT& c) {
  Log(kLogDefault, "[CRASH] regs rax=0x{:X} rbx=0x{:X} rcx=0x{:X} rdx=0x{:X} rsi=0x{:X} rdi=0x{:X} rbp=0x{:X} rsp=0x{:X}",
      c.Rax, c.Rbx, c.Rcx, c.Rdx, c.Rsi, c.Rdi, c.Rbp, c.Rsp);
  Log(kLogDefault, "[CRASH] regs r8=0x{:X} r9=0x{:X} r10=0x{:X} r11=0x{:X} r12=0x{:X} r13=0x{:X} r14=0x{:X} r15=0x{:X}",
      c.R8, c.R9, c.R10, c.R11, c.R12, c.R13, c.R14, c.R15);
  const std::pair<const char*, std::uint64_t> examined[] = {
      {"rbx", c.Rbx}, {"rcx", c.Rcx}, {"rdx", c.Rdx}, {"rsi", c.Rsi}, {"rdi", c.Rdi}, {"r8", c.R8},   {"r9", c.R9},
      {"r10", c.R10}, {"r11", c.R11}, {"r12", c.R12}, {"r13", c.R13}, {"r14", c.R14}, {"r15", c.R15}};
  for (const auto& [name, value] : examined) {
    if (IsLiveObject(value)) Log(kLogDefault, "[CRASH]   {}=0x{:X} -> live UObject {}", name, value, FullName(value));
  }
}

// Blueprint VM frame fields.
constexpr std::uint64_t kFrameNode = 0x10, kFrameObject = 0x18, kFrameCode = 0x20, kFrameProperty = 0x30,
                        kFramePrevious = 0x78, kFrameNative = 0x90;

// Finds frames by trial: each listed register is taken as a frame address and accepted when its
// node and object fields both lead to live objects. The result says whether some register passed.
bool LogKismetFrames(const CONTEXT& c) {
  const std::pair<const char*, std::uint64_t> candidates[] = {
      {"RBX", c.Rbx}, {"RDX", c.Rdx}, {"RSI", c.Rsi}, {"RDI", c.Rdi}, {"RBP", c.Rbp},
      {"R12", c.R12}, {"R13", c.R13}, {"R14", c.R14}, {"R15", c.R15}};
  bool found = false;
  std::uint64_t lastCode = 0;
  for (const auto& [name, frame] : candidates) {
    const std::uint64_t node = ReadWord(frame + kFrameNode);
    const std::uint64_t object = ReadWord(frame + kFrameObject);
    if (!IsLiveObject(node) || !IsLiveObject(object)) continue;
    Log(kLogDefault, "[CRASH] Kismet VM frame@{}: node={} object={}", name, FullName(node), FullName(object));
    found = true;
    if (const std::uint64_t native = ReadWord(frame + kFrameNative); IsLiveObject(native)) {
      Log(kLogDefault, "[CRASH]   currentNativeFunction={}", FullName(native));
    }
    if (const std::uint64_t previous = ReadWord(frame + kFramePrevious); previous != 0) {
      // Goes one caller up and no further, so a damaged chain of frames cannot keep the report
      // looping.
      if (const std::uint64_t caller = ReadWord(previous + kFrameNode); IsLiveObject(caller)) {
        Log(kLogDefault, "[CRASH]   callerFrame node={}", FullName(caller));
      }
    }
    Log(kLogDefault, "[CRASH]   mostRecentProperty=0x{:X}", ReadWord(frame + kFrameProperty));
    const std::uint64_t code = ReadWord(frame + kFrameCode);
    // Several registers may hold the same frame. Its bytecode is skipped when the code pointer
    // equals the one dumped last.
    if (code == 0 || code == lastCode) continue;
    // Bytes that cannot be read show as "?? ".
    std::string bytes;
    // Covers code-32 to code+31 and reads byte by byte, so an unreadable page costs only its own
    // bytes.
    for (std::uint64_t i = 0; i < 64; ++i) {
      const std::uint64_t at = code - 32 + i;
      std::uint8_t byte = 0;
      if (Plausible(at) && SafeReadBytes(reinterpret_cast<const void*>(at), &byte, 1) == 1) {
        bytes += fmt::format("{:02X} ", byte);
      } else {
        bytes += "?? ";
      }
    }
    Log(kLogDefault, "[CRASH] bytecode around code 0x{:X} (code-32 .. code+32): {}", code, bytes);
    bool reported = false;
    std::uint64_t lastOperand = 0;
    // An object pointer inside bytecode need not be aligned, so each of the 49 offsets from -40 to
    // 8 is tried as the start of an eight-byte value.
    for (std::int64_t j = -40; j <= 8; ++j) {
      // A negative `j` becomes a huge unsigned number, but the sum wraps back: -40 gives code -
      // 40.
      const std::uint64_t at = code + static_cast<std::uint64_t>(j);
      if (!Plausible(at)) continue;
      std::uint64_t value = 0;
      if (SafeReadBytes(reinterpret_cast<const void*>(at), &value, 8) != 8) continue;
      if (reported && value == lastOperand) continue;
      if (!IsLiveObject(value)) continue;
      Log(kLogDefault, "[CRASH]   operand@code{:+}: {}", j, FullName(value));
      lastOperand = value;
      reported = true;
    }
    lastCode = code;
  }
  return found;
}

}  // namespace

// The system does the copying, so a bad address yields a short count instead of a fault. Callers
// must compare the result with `count`, since fewer bytes may have arrived; a count below 1 reads
// nothing.
std::int32_t SafeReadBytes(const void* source, void* destination, std::int32_t count) {
  if (count < 1) return 0;
  SIZE_T read = 0;
  if (ReadProcessMemory(GetCurrentProcess(), source, destination, static_cast<SIZE_T>(count), &read)) return count;
  return static_cast<std::int32_t>(std::min<SIZE_T>(read, static_cast<SIZE_T>(count)));
}

std::string CrashHandler::GameModuleForm(std::uint64_t address) {
  if (g_GameBase == 0 || g_GameSize == 0 || address == 0) return {};
  // The end is exclusive. The subtraction cannot wrap, because the lower bound has been tested
  // just before.
  if (address < g_GameBase || address - g_GameBase >= g_GameSize) return {};
  const std::uint64_t offset = address - g_GameBase;
  // The second number is the address the code would have at the default image base: base
  // 0x7FF600000000 and address 0x7FF600001234 give "exe+0x1234@0x140001234".
  return fmt::format("exe+0x{:X}@0x{:X}", offset, offset + kDefaultImageBase);
}

// For a mapped image the allocation base is also the module handle, so it gives both the file name
// and the offset. Heap memory or code generated at run time returns an empty string, which callers
// take as the cue to try another form.
std::string CrashHandler::ModuleForm(std::uint64_t address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) == 0) return {};
  if (info.Type != MEM_IMAGE || info.AllocationBase == nullptr) return {};
  hly_wchar path[260] = {};
  const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(info.AllocationBase), path, 260);
  if (length == 0) return {};
  const hly::WStringView full(path, std::min<DWORD>(length, 260));
  const std::size_t slash = full.find_last_of(HLY_W('\\'));
  const hly::WStringView file = slash == hly::WStringView::npos ? full : full.substr(slash + 1);
  return fmt::format("{}+0x{:X}", hly::U8(file), address - reinterpret_cast<std::uint64_t>(info.AllocationBase));
}

// Does nothing while the handler is registered. Otherwise the second SetUnhandledExceptionFilter
// would return this class's own filter as the previous one, and that filter would then call itself
// without end.
void CrashHandler::Install() {
  if (g_vectoredHandle.load() != nullptr) return;
  // The 1 puts this handler ahead of the vectored handlers registered so far.
  g_vectoredHandle.store(AddVectoredExceptionHandler(1, &CrashHandler::OnAccessViolation));
  g_previousFilter.store(SetUnhandledExceptionFilter(&CrashHandler::OnUnhandledException));
  g_filterInstalled.store(true);
}

// The exchanges hand the flag and the handle to one caller only, so a repeated call does not undo
// anything twice.
void CrashHandler::Remove() {
  if (g_filterInstalled.exchange(false)) {
    SetUnhandledExceptionFilter(g_previousFilter.exchange(nullptr));
  }
  if (PVOID handle = g_vectoredHandle.exchange(nullptr); handle != nullptr) RemoveVectoredExceptionHandler(handle);
}

bool CrashHandler::Installed() { return g_vectoredHandle.load() != nullptr; }

// Vectored handlers also see faults that other code goes on to handle, so a report from here does
// not mean that the process ends.
LONG WINAPI CrashHandler::OnAccessViolation(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode != kAccessViolation || t_reporting) return EXCEPTION_CONTINUE_SEARCH;
  const auto address = reinterpret_cast<std::uint64_t>(record.ExceptionAddress);
  if (g_lastFaultAddress.load() == address) {
    // The first fault and the three that follow it directly are reported.
    if (g_repeatCount.fetch_add(1) > 2) return EXCEPTION_CONTINUE_SEARCH;
  } else {
    // Another address starts the count afresh, so two places that fault in turn are reported each
    // time.
    g_lastFaultAddress.store(address);
    g_repeatCount.store(0);
  }
  t_reporting = true;
  try {
    // For an access violation the second parameter is the address that was touched, as opposed to
    // that of the instruction.
    const std::uint64_t accessed = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
    if (const std::string game = GameModuleForm(address); !game.empty()) {
      Log(kLogDefault, "[CRASH] AV at {} accessing 0x{:X}", game, accessed);
    } else {
      std::string where = ModuleForm(address);
      if (where.empty()) where = Bare(address) + " (not in module)";
      Log(kLogDefault, "[CRASH] AV at {} accessing 0x{:X}", where, accessed);
    }
    LogStackTrace(HLY_W("CRASH"), 16, 0);
    LogRegisters(*pointers->ContextRecord);
    if (!LogKismetFrames(*pointers->ContextRecord)) {
      Log(kLogDefault, "[CRASH] No live Kismet frame in registers. Not a Blueprint-VM crash");
    }
  } catch (...) {
    // A report that cannot be written is dropped; the exception goes on as it would.
  }
  // Reached after a caught exception too; if the flag stayed set, this thread would report no
  // further fault.
  t_reporting = false;
  return EXCEPTION_CONTINUE_SEARCH;
}

// Tries the module's file name first, so a game address appears here under its file name, unlike
// in the access-violation report.
LONG WINAPI CrashHandler::OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  try {
    const auto address = reinterpret_cast<std::uint64_t>(pointers->ExceptionRecord->ExceptionAddress);
    std::string where = ModuleForm(address);
    if (where.empty()) where = GameModuleForm(address);
    if (where.empty()) where = Bare(address) + " (not in module)";
    Log(kLogError, "[FATAL] Unhandled exception 0x{:X} at {}. The process is going down.",
        static_cast<std::uint32_t>(pointers->ExceptionRecord->ExceptionCode), where);
    LogStackTrace(HLY_W("FATAL"), 24, 0);
  } catch (...) {
  }
  // The replaced filter still gets the exception, and its answer decides what happens next.
  if (LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previousFilter.load(); previous != nullptr) return previous(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

void CrashHandler::LogStackTrace(hly::WStringView tag, std::int32_t maxFrames, std::int32_t skip) {
  PVOID frames[32] = {};
  // Bounded by the array: 40 becomes 32, and a negative number becomes 0, which logs the tag with
  // no frames.
  const DWORD wanted = static_cast<DWORD>(std::clamp<std::int32_t>(maxFrames, 0, 32));
  // This function's frame and the asking function's frame, then the caller's skip.
  const DWORD leftOut = 2 + static_cast<DWORD>(std::max<std::int32_t>(skip, 0));
  const WORD count = wanted > 0 ? RtlCaptureStackBackTrace(leftOut, wanted, frames, nullptr) : 0;
  std::string line = "[STACK:" + hly::U8(tag) + "] ";
  for (WORD i = 0; i < count; ++i) {
    // Frames run from the innermost outwards, so each "<-" points from a caller to what it called.
    const auto address = reinterpret_cast<std::uint64_t>(frames[i]);
    std::string text = GameModuleForm(address);
    if (text.empty()) text = ModuleForm(address);
    if (text.empty()) text = Bare(address);
    if (i > 0) line += " <- ";
    line += text;
  }
  Log(kLogDefault, "{}", line);
}

}  // namespace Keel::Core
