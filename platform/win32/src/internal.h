#pragma once

#include <Windows.h>

#include <cstdint>

namespace hly::standin::win32::detail {

constexpr std::uintptr_t kPage = 4096;

// Protection recorded for a page, or, for a page the stand-in never touched, read from procfs.
// 0 when the page is not mapped.
DWORD QueryProtection(std::uintptr_t page);
bool ModuleOfAddress(std::uintptr_t address, std::uintptr_t* base);

}  // namespace hly::standin::win32::detail
