// The delay-load helper in the documented order: start notification; per module the pre-load
// notification (the hook may supply the module), the default search, the failure hook and then
// RaiseException(0xC06D007E); per symbol the pre-get-proc notification, GetProcAddress, the
// failure hook and then 0xC06D007F; the end notification. Module and pointers are cached, so the
// hook is consulted once per import. Linked statically and hidden: each module's hook is its own.
#include <delayimp.h>

#include <atomic>

#include "hly/delayimp.h"

// A module that installs no hook gets the default handling (delayimp.lib's weak defaults).
extern "C" __attribute__((weak)) const PfnDliHook __pfnDliNotifyHook2 = nullptr;
extern "C" __attribute__((weak)) const PfnDliHook __pfnDliFailureHook2 = nullptr;

namespace {

FARPROC Notify(PfnDliHook hook, unsigned what, DelayLoadInfo& info) {
  return hook != nullptr ? hook(what, &info) : nullptr;
}

}  // namespace

extern "C" FARPROC hly_delay_load_helper(HlyDelayModule* module, HlyDelayImport* import) {
  // Volatile reads: the weak defaults must not be folded into the calls.
  const PfnDliHook notify = *static_cast<const volatile PfnDliHook*>(&__pfnDliNotifyHook2);
  const PfnDliHook failure = *static_cast<const volatile PfnDliHook*>(&__pfnDliFailureHook2);
  auto* cached = reinterpret_cast<std::atomic<HMODULE>*>(&module->hmod);
  auto* slot = reinterpret_cast<std::atomic<FARPROC>*>(import->slot);

  DelayLoadInfo info{};
  info.cb = sizeof info;
  info.pidd = nullptr;
  info.ppfn = import->slot;
  info.szDll = module->dll;
  info.dlp.fImportByName = TRUE;
  info.dlp.szProcName = import->name;
  info.hmodCur = cached->load(std::memory_order_acquire);

  if (FARPROC pfn = Notify(notify, dliStartProcessing, info); pfn != nullptr) {
    slot->store(pfn, std::memory_order_release);
    info.pfnCur = pfn;
    Notify(notify, dliNoteEndProcessing, info);
    return pfn;
  }

  if (info.hmodCur == nullptr) {
    HMODULE loaded = reinterpret_cast<HMODULE>(Notify(notify, dliNotePreLoadLibrary, info));
    if (loaded == nullptr) {
      const hly::WString wide = hly::WidenBytes(module->dll);
      loaded = LoadLibraryExW(wide.c_str(), nullptr, 0);
    }
    if (loaded == nullptr) {
      info.dwLastError = GetLastError();
      loaded = reinterpret_cast<HMODULE>(Notify(failure, dliFailLoadLib, info));
    }
    if (loaded == nullptr) {
      const ULONG_PTR args[] = {reinterpret_cast<ULONG_PTR>(&info)};
      RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, args);
      return info.pfnCur;  // a handler that continues may have supplied the function
    }
    HMODULE expected = nullptr;
    if (!cached->compare_exchange_strong(expected, loaded, std::memory_order_acq_rel)) {
      FreeLibrary(loaded);  // another thread bound the module first; keep one reference
      loaded = expected;
    }
    info.hmodCur = loaded;
  }

  FARPROC pfn = Notify(notify, dliNotePreGetProcAddress, info);
  if (pfn == nullptr) pfn = GetProcAddress(info.hmodCur, import->name);
  if (pfn == nullptr) {
    info.dwLastError = GetLastError();
    pfn = Notify(failure, dliFailGetProc, info);
  }
  if (pfn == nullptr) {
    const ULONG_PTR args[] = {reinterpret_cast<ULONG_PTR>(&info)};
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_PROC_NOT_FOUND), 0, 1, args);
    if (info.pfnCur == nullptr) return nullptr;
    pfn = info.pfnCur;
  }
  slot->store(pfn, std::memory_order_release);
  info.pfnCur = pfn;
  Notify(notify, dliNoteEndProcessing, info);
  return pfn;
}
