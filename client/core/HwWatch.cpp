/*
 * Takes down watches held in the CPU's debug registers. Stop clears one register across the
 * process's threads, logs and empties the matching slot, and removes the exception handler once
 * the armed count reaches zero; ArmSlotForTesting fills a slot and installs that handler. Slots,
 * count and handler pointer are shared under g_lock.
 */
#include "client/core/HwWatch.h"

#include <Windows.h>
#include <TlHelp32.h>

#include <atomic>
#include <mutex>

#include "client/core/Log.h"

namespace Keel::Core::HwWatch {

namespace {

struct Slot {
  std::uint64_t address = 0;
  hly::WString label;
  std::atomic<std::uint32_t> active{0};
};

Slot g_slots[4];
std::int32_t g_armed = 0;
void* g_hitHandler = nullptr;
std::mutex g_lock;

// Consumes nothing: the exception goes on to the next handler.
LONG NTAPI OnHit(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

}  // namespace

void ClearDebugRegister(std::int32_t index) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  const DWORD self = GetCurrentThreadId();
  const DWORD process = GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot lists the threads of the whole system, whatever process id it was given.
    if (entry.th32OwnerProcessID != process) continue;
    HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE,
                               entry.th32ThreadID);
    if (thread == nullptr) continue;
    const bool other = entry.th32ThreadID != self;
    // Suspending the calling thread would halt this loop for good. Until the resume, nothing here
    // may allocate or take a lock, since the suspended thread could be holding it.
    if (other) SuspendThread(thread);
    CONTEXT context{};
    context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    if (GetThreadContext(thread, &context)) {
      switch (index) {
        case 0: context.Dr0 = 0; break;
        case 1: context.Dr1 = 0; break;
        case 2: context.Dr2 = 0; break;
        case 3: context.Dr3 = 0; break;
        default: break;
      }
      // DR7 keeps a register's local enable bit at 2 * index and its four condition and length
      // bits from 16 + 4 * index: index 1 gives 0x4 | 0xF00000 = 0xF00004. The other watches keep
      // their bits.
      const std::uint64_t mask = (std::uint64_t{1} << (2 * index)) | (std::uint64_t{0xF} << (16 + 4 * index));
      if (index >= 0 && index <= 3) context.Dr7 &= ~mask;
      SetThreadContext(thread, &context);
    }
    if (other) ResumeThread(thread);
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
}

void Stop(std::int32_t* handle) {
  if (handle == nullptr || *handle < 0) return;
  std::lock_guard lock(g_lock);
  const std::int32_t index = *handle;
  ClearDebugRegister(index);
  if (index <= 3) {
    Slot& slot = g_slots[index];
    // Logged before the reset below wipes the label and address.
    Log(kLogDefault, "[HwWatch:{}] Stopped watching 0x{:X} (DR{}).", hly::U8(slot.label), slot.address, index);
    slot.address = 0;
    slot.label.clear();
    slot.active.store(0, std::memory_order_release);
    --g_armed;
  }
  *handle = -1;
  if (g_armed == 0 && g_hitHandler != nullptr) {
    RemoveVectoredExceptionHandler(g_hitHandler);
    g_hitHandler = nullptr;
  }
}

StopAtUnload::~StopAtUnload() {
  try {
    // After an earlier Stop the handle is -1 and this returns at once.
    Stop(handle_);
  } catch (...) {
    // Nothing may leave the library's unload.
  }
}

void ArmSlotForTesting(std::int32_t index, std::uint64_t address, hly::WString label) {
  std::lock_guard lock(g_lock);
  Slot& slot = g_slots[index];
  slot.address = address;
  slot.label = std::move(label);
  slot.active.store(1, std::memory_order_release);
  ++g_armed;
  if (g_hitHandler == nullptr) g_hitHandler = AddVectoredExceptionHandler(1, &OnHit);
}

std::int32_t ArmedCount() {
  std::lock_guard lock(g_lock);
  return g_armed;
}

bool HitHandlerRegistered() {
  std::lock_guard lock(g_lock);
  return g_hitHandler != nullptr;
}

}  // namespace Keel::Core::HwWatch
