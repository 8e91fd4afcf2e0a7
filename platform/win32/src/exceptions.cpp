// Structured exceptions from real signals: a fault builds EXCEPTION_RECORD and CONTEXT from the
// signal's ucontext, runs the vectored handlers in order, then the top-level filter; a handler that
// continues execution has its CONTEXT written back before the thread resumes. RaiseException runs
// the vectored handlers, then this thread's frame handlers (the containment scopes of
// hly/structured_exception.h, innermost first), then the filter; nobody taking it ends the process,
// as on Windows.
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "hly/standin/win32.h"
#include "hly/structured_exception.h"

namespace hly::standin::win32 {

namespace {

struct Entry {
  PVECTORED_EXCEPTION_HANDLER handler;
};

// Readers (signal handlers) see an immutable list through one atomic pointer; replaced lists are
// kept alive because a handler on another thread may still walk them.
struct List {
  std::vector<Entry*> entries;
};

std::mutex g_lock;
std::atomic<List*> g_list{new List};
// Never destroyed: a handler may still run during exit, and the lists must stay reachable until the
// process is gone.
std::vector<List*>& g_retired = *new std::vector<List*>;
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::once_flag g_installed;

// A containment scope: the frame handler an __except block with a filter naming `code` would be.
struct Frame {
  DWORD code;
  Frame* outer;
};
thread_local Frame* t_frames = nullptr;
// Unwinds to the scope that took the exception, running the destructors in between as the
// unwinding pass of a structured exception does. Only the scope catches it.
struct FrameUnwind {
  const Frame* target;
};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

void ToContext(const ucontext_t& uc, CONTEXT& c) {
  std::memset(&c, 0, sizeof c);
  const greg_t* g = uc.uc_mcontext.gregs;
  c.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  c.Rax = g[REG_RAX], c.Rcx = g[REG_RCX], c.Rdx = g[REG_RDX], c.Rbx = g[REG_RBX];
  c.Rsp = g[REG_RSP], c.Rbp = g[REG_RBP], c.Rsi = g[REG_RSI], c.Rdi = g[REG_RDI];
  c.R8 = g[REG_R8], c.R9 = g[REG_R9], c.R10 = g[REG_R10], c.R11 = g[REG_R11];
  c.R12 = g[REG_R12], c.R13 = g[REG_R13], c.R14 = g[REG_R14], c.R15 = g[REG_R15];
  c.Rip = g[REG_RIP];
  c.EFlags = static_cast<DWORD>(g[REG_EFL]);
  c.Dr7 = GetDebugRegisters(static_cast<DWORD>(gettid())).dr7;
}

void FromContext(const CONTEXT& c, ucontext_t& uc) {
  greg_t* g = uc.uc_mcontext.gregs;
  g[REG_RAX] = c.Rax, g[REG_RCX] = c.Rcx, g[REG_RDX] = c.Rdx, g[REG_RBX] = c.Rbx;
  g[REG_RSP] = c.Rsp, g[REG_RBP] = c.Rbp, g[REG_RSI] = c.Rsi, g[REG_RDI] = c.Rdi;
  g[REG_R8] = c.R8, g[REG_R9] = c.R9, g[REG_R10] = c.R10, g[REG_R11] = c.R11;
  g[REG_R12] = c.R12, g[REG_R13] = c.R13, g[REG_R14] = c.R14, g[REG_R15] = c.R15;
  g[REG_RIP] = c.Rip;
  g[REG_EFL] = c.EFlags;
}

// Runs the vectored handlers, then the filter. True when execution continues.
bool Dispatch(EXCEPTION_RECORD& record, CONTEXT& context) {
  EXCEPTION_POINTERS pointers{&record, &context};
  List* list = g_list.load(std::memory_order_acquire);
  for (Entry* e : list->entries) {
    if (e->handler(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return true;
  }
  if (auto filter = g_filter.load(); filter != nullptr) {
    if (filter(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return true;
  }
  return false;
}

void OnSignal(int signal, siginfo_t* info, void* raw) {
  auto* uc = static_cast<ucontext_t*>(raw);
  EXCEPTION_RECORD record{};
  CONTEXT context;
  ToContext(*uc, context);
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  switch (signal) {
    case SIGSEGV:
    case SIGBUS: {
      record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
      const greg_t err = uc->uc_mcontext.gregs[REG_ERR];
      // Page-fault error code: bit 1 write, bit 4 instruction fetch.
      record.ExceptionInformation[0] = (err & 0x10) ? 8 : ((err & 0x2) ? 1 : 0);
      record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
      record.NumberParameters = 2;
      break;
    }
    case SIGILL: record.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION; break;
    case SIGFPE: record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
    default:
      // int3 has executed; Windows reports the breakpoint instruction itself.
      record.ExceptionCode = EXCEPTION_BREAKPOINT;
      context.Rip -= 1;
      record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
      break;
  }
  if (Dispatch(record, context)) {
    FromContext(context, *uc);
    return;
  }
  // Nobody handled it: end the process as an unhandled exception would.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGABRT, &dfl, nullptr);
  abort();
}

void InstallBridge() {
  std::call_once(g_installed, [] {
    // An alternate stack for the installing thread; other threads handle faults on their own stack.
    static char* altstack = static_cast<char*>(std::malloc(1 << 16));
    stack_t ss{};
    ss.ss_sp = altstack;
    ss.ss_size = 1 << 16;
    sigaltstack(&ss, nullptr);
    struct sigaction action{};
    action.sa_sigaction = &OnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) sigaction(s, &action, nullptr);
  });
}

}  // namespace

std::size_t VectoredHandlerCount() { return g_list.load()->entries.size(); }

}  // namespace hly::standin::win32

bool hly::CallContainingStructuredException(std::uint32_t code, void (*body)(void*), void* context) {
  using hly::standin::win32::Frame;
  using hly::standin::win32::FrameUnwind;
  using hly::standin::win32::t_frames;
  Frame frame{code, t_frames};
  struct Pop {
    Frame* outer;
    ~Pop() { t_frames = outer; }
  } pop{frame.outer};
  t_frames = &frame;
  try {
    body(context);
  } catch (const FrameUnwind& unwind) {
    if (unwind.target != &frame) throw;
    return false;
  }
  return true;
}

using namespace hly::standin::win32;

extern "C" {

PVOID WINAPI AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  if (handler == nullptr) return nullptr;
  InstallBridge();
  auto* entry = new Entry{handler};
  std::lock_guard lock(g_lock);
  auto* next = new List(*g_list.load());
  if (first != 0) {
    next->entries.insert(next->entries.begin(), entry);
  } else {
    next->entries.push_back(entry);
  }
  g_retired.push_back(g_list.exchange(next, std::memory_order_acq_rel));
  return entry;
}

ULONG WINAPI RemoveVectoredExceptionHandler(PVOID handle) {
  std::lock_guard lock(g_lock);
  auto* next = new List(*g_list.load());
  auto it = std::find(next->entries.begin(), next->entries.end(), static_cast<Entry*>(handle));
  if (it == next->entries.end()) {
    delete next;
    return 0;
  }
  next->entries.erase(it);
  g_retired.push_back(g_list.exchange(next, std::memory_order_acq_rel));
  return 1;
}

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  InstallBridge();
  return g_filter.exchange(filter);
}

void WINAPI RaiseException(DWORD code, DWORD flags, DWORD argumentCount, const ULONG_PTR* arguments) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags;
  record.NumberParameters = std::min<DWORD>(argumentCount, EXCEPTION_MAXIMUM_PARAMETERS);
  for (DWORD i = 0; i < record.NumberParameters; ++i) record.ExceptionInformation[i] = arguments[i];
  record.ExceptionAddress = __builtin_return_address(0);
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  context.Rip = reinterpret_cast<DWORD64>(__builtin_return_address(0));
  EXCEPTION_POINTERS pointers{&record, &context};
  for (Entry* e : g_list.load(std::memory_order_acquire)->entries) {
    if (e->handler(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return;
  }
  for (const Frame* f = t_frames; f != nullptr; f = f->outer) {
    if (f->code == code) throw FrameUnwind{f};
  }
  if (auto filter = g_filter.load(); filter != nullptr) {
    if (filter(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return;
  }
  // Nobody took it: the process ends with the exception, as an unhandled one ends it on Windows.
  std::fprintf(stderr, "Unhandled structured exception 0x%08X raised at %p\n", static_cast<unsigned>(code),
               record.ExceptionAddress);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGABRT, &dfl, nullptr);
  abort();
}

}  // extern "C"
