#pragma once

#include <TlHelp32.h>
#include <Windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hly::standin::win32::detail {

constexpr std::uintptr_t kPage = 4096;

// Protection of a committed page: a VirtualAlloc region's record, else the one recorded for it, else
// read from procfs. 0 when the page is only reserved or not mapped.
DWORD QueryProtection(std::uintptr_t page);
bool ModuleOfAddress(std::uintptr_t address, std::uintptr_t* base);
// The Windows path a host file was loaded under, when it has one.
// A library loaded through LoadLibraryExW, by Windows path or bare name.
HMODULE FindLoaded(std::u16string_view name);
bool VirtualPathOf(const std::string& hostPath, std::u16string* out);

// Every process procfs shows, as Toolhelp entries.
std::vector<PROCESSENTRY32W> ProcessEntries();
// A Windows path made absolute against the virtual working directory, "." and ".." resolved
// (".." stops at the drive's root). Empty when it has no drive.
std::u16string FullPath(std::u16string_view path);

}  // namespace hly::standin::win32::detail
