// Snippets that read, free or fault at an address: test builds only, never the shipped plug-in,
// since any caller could hand them any address.
#include <cstdint>
#include <stop_token>

#include "client/core/snippets/SnippetRegistry.h"

namespace Keel::SnippetRuntime {
namespace {

void* PtrAlloc(std::int32_t value, std::stop_token) { return new std::int32_t(value); }

std::int32_t PtrRead(void* cell, std::stop_token) { return cell != nullptr ? *static_cast<std::int32_t*>(cell) : 0; }

void PtrFree(void* cell, std::stop_token) { delete static_cast<std::int32_t*>(cell); }

// The address comes through a volatile, so the compiler emits a real load (not a trap instruction)
// and the crash handler sees an access violation.
std::int32_t CrashAv(std::stop_token) {
  static volatile std::uintptr_t address = 0x10;
  return *reinterpret_cast<volatile std::int32_t*>(address);
}

const SnippetRegistration ptrAllocRegistration("ptr_alloc", &PtrAlloc);
const SnippetRegistration ptrReadRegistration("ptr_read", &PtrRead);
const SnippetRegistration ptrFreeRegistration("ptr_free", &PtrFree);
const SnippetRegistration crashAvRegistration("crash_av", &CrashAv);
}  // namespace
}  // namespace Keel::SnippetRuntime
