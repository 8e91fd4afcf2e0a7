// Local heap, stack capture, UTF-8 conversions, the performance counter and the environment.
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "hly/clock.h"
#include "hly/standin/win32.h"
#include "hly/text.h"

namespace hly::standin::win32 {

namespace {

struct State {
  std::mutex lock;
  // Blocks handed out by LocalAlloc and not yet freed; LocalFree trusts nothing else. The size-0
  // placeholder is never entered.
  std::set<void*> local;
  std::map<std::u16string, std::u16string> environment;
};
State& S() {
  static State* s = new State;
  return *s;
}

// What LocalAlloc(…, 0) hands out: a valid, distinct address that owns no memory.
alignas(16) char g_zeroPlaceholder[16];

}  // namespace

// No value removes the variable, while an empty string stores one that exists and is empty.
// GetEnvironmentVariableW reads this map, not the environment of the process.
void SetEnvironment(std::u16string name, std::optional<std::u16string> value) {
  std::lock_guard lock(S().lock);
  if (value.has_value()) {
    S().environment[std::move(name)] = std::move(*value);
  } else {
    S().environment.erase(name);
  }
}

std::size_t LiveLocalBlocks() {
  std::lock_guard lock(S().lock);
  return S().local.size();
}

}  // namespace hly::standin::win32

using namespace hly::standin::win32;

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  // LMEM_ZEROINIT is masked out before the comparison, so it is the one flag accepted; movable
  // blocks are refused.
  if ((flags & ~static_cast<UINT>(LMEM_ZEROINIT)) != LMEM_FIXED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes == 0) return g_zeroPlaceholder;
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
  if (p == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard lock(S().lock);
  S().local.insert(p);
  return p;
}

// Returns null on success and for a null handle.
HLOCAL WINAPI LocalFree(HLOCAL memory) {
  if (memory == nullptr) return nullptr;
  // Tested before the set lookup, because the placeholder is static storage and must not reach
  // free().
  if (memory == g_zeroPlaceholder) {
    hly::standin::ReportViolation("LocalFree of the size-0 placeholder");
    return nullptr;
  }
  {
    std::lock_guard lock(S().lock);
    // The erase is both the ownership test and the release of ownership: a second LocalFree of the
    // same block finds nothing and is reported.
    if (S().local.erase(memory) == 0) {
      hly::standin::ReportViolation("LocalFree of a block LocalAlloc did not hand out");
      SetLastError(ERROR_INVALID_HANDLE);
      return memory;  // Windows returns the handle on failure
    }
  }
  // Freed after the erase. The other way round, another thread could receive the same address from
  // malloc and have its new entry erased.
  std::free(memory);
  return nullptr;
}

WORD WINAPI RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, PVOID* backTrace,
                                     PDWORD backTraceHash) {
  // The limit of 64 includes this function's own frame, so at most 63 callers can be returned.
  void* frames[64];
  const int n = backtrace(frames, 64);
  // Frame 0 is this function; the caller's skip count starts after it.
  const int first = 1 + static_cast<int>(framesToSkip);
  int count = 0;
  DWORD hash = 0;
  // Stops at the end of the stack or the caller's limit, whichever comes first. With 10 frames and
  // framesToSkip 2, it starts at index 3 and can return 7.
  for (int i = first; i < n && count < static_cast<int>(framesToCapture); ++i, ++count) {
    backTrace[count] = frames[i];
    // Sums the low 32 bits of each returned address, wrapping on overflow, so equal traces give
    // equal hashes.
    hash += static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  if (backTraceHash != nullptr) *backTraceHash = hash;
  return static_cast<WORD>(count);
}

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR wide, int units) {
  if (codePage != CP_UTF8 || text == nullptr || units < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length means the text is terminated, and the terminator is converted and counted
  // too: "abc" with -1 gives 4 units, with 3 it gives 3 and no terminator is written.
  const std::size_t n = bytes < 0 ? std::strlen(text) + 1 : static_cast<std::size_t>(bytes);
  const std::string_view in(text, n);
  const hly::WString out = hly::Utf8ToUtf16(in);
  // Validity is tested by converting back: input that does not return as the same bytes is
  // refused.
  if ((flags & MB_ERR_INVALID_CHARS) && hly::Utf16ToUtf8(out) != in) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (units == 0) return static_cast<int>(out.size());
  // Nothing is written when the result does not fit.
  if (out.size() > static_cast<std::size_t>(units)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int units, LPSTR text, int bytes, LPCSTR,
                               PBOOL usedDefaultChar) {
  if (codePage != CP_UTF8 || wide == nullptr || bytes < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t n = units < 0 ? std::char_traits<WCHAR>::length(wide) + 1 : static_cast<std::size_t>(units);
  const std::string out = hly::Utf16ToUtf8(hly::WStringView(wide, n));
  // UTF-8 has no default character to fall back on, so the answer is FALSE.
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  if (bytes == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(bytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(text, out.data(), out.size());
  return static_cast<int>(out.size());
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  // Ten million ticks a second makes one tick 100 ns, the divisor in QueryPerformanceCounter;
  // change both together.
  frequency->QuadPart = 10'000'000;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  // The remainder is dropped: 1,234,567 ns reads as 12,345 ticks.
  count->QuadPart = hly::clock::SteadyNs() / 100;
  return TRUE;
}

// Returns the length without the terminator on success, but with it when the buffer is too small:
// "abc" needs size 4, and size 3 returns 4 and writes nothing.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::u16string value;
  {
    std::lock_guard lock(S().lock);
    // A null name is treated like an unknown variable.
    auto it = name != nullptr ? S().environment.find(name) : S().environment.end();
    if (it == S().environment.end()) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    value = it->second;
  }
  // Too small: the size needed, terminator included; else the length written.
  if (buffer == nullptr || size <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.data(), value.size() * sizeof(WCHAR));
  buffer[value.size()] = 0;
  // An empty value also returns 0, so the cleared error is what tells it from a missing variable.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(value.size());
}

}  // extern "C"
