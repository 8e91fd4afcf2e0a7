// Windows: the containment of hly/structured_exception.h. Here the Win32 stand-in provides it, with
// the frame handlers its RaiseException walks.
#include "hly/structured_exception.h"

#if defined(_WIN32)
#include <windows.h>

#if defined(_MSC_VER)

bool hly::CallContainingStructuredException(std::uint32_t code, void (*body)(void*), void* context) {
  __try {
    body(context);
    return true;
  } __except (GetExceptionCode() == code ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
    return false;
  }
}

#else

// MinGW has no __try: a vectored handler, registered for the call only and acting only on this
// thread's scopes, leaves the body by a jump back to the call. The frames in between are abandoned
// without their destructors, so the body should hold nothing that must be given back on that path.
namespace {

struct Scope {
  std::uint32_t code;
  Scope* outer;
  void* jump[5];
};
thread_local Scope* t_scope = nullptr;

LONG CALLBACK TakeScoped(EXCEPTION_POINTERS* info) {
  for (Scope* s = t_scope; s != nullptr; s = s->outer) {
    if (info->ExceptionRecord->ExceptionCode == s->code) {
      t_scope = s->outer;
      __builtin_longjmp(s->jump, 1);
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// Leaves the scope on every path out: a return, the jump back, or a C++ exception of the body.
struct Registration {
  Scope* outer;
  PVOID handler;
  ~Registration() {
    t_scope = outer;
    if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
  }
};

}  // namespace

bool hly::CallContainingStructuredException(std::uint32_t code, void (*body)(void*), void* context) {
  Scope scope{code, t_scope, {}};
  const Registration registration{scope.outer, AddVectoredExceptionHandler(0, &TakeScoped)};
  if (registration.handler == nullptr) {
    body(context);
    return true;
  }
  if (__builtin_setjmp(scope.jump) != 0) return false;
  t_scope = &scope;
  body(context);
  return true;
}

#endif
#endif
