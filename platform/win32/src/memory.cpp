// Memory and code: real page protection through mprotect, exact-address allocation through
// MAP_FIXED_NOREPLACE, and a registry of what the stand-in set. VirtualAlloc's regions keep each
// page's state as Windows does: reserved pages are PROT_NONE and take no protection change until
// committed; memory the stand-in did not allocate (modules, stacks, heaps) counts as committed.
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hly/standin/win32.h"
#include "internal.h"

namespace hly::standin::win32 {

namespace {

using detail::kPage;

// One VirtualAlloc reservation: its size, the protection it was made with, and each page's
// protection once committed (0 while only reserved).
struct Region {
  std::size_t size = 0;
  // Fixed when the reservation is made: later commits and VirtualProtect calls leave it alone, and
  // VirtualQuery reports it as AllocationProtect.
  DWORD allocationProtect = 0;
  // Holds size / kPage entries, indexed by (address - base) / kPage. Zero can mean "reserved"
  // because no PAGE_* constant is zero.
  std::vector<DWORD> pages;
  // VirtualProtect reads this flag and refuses everything except PAGE_READONLY and PAGE_NOACCESS
  // with ERROR_ACCESS_DENIED.
  bool readOnlyView = false;  // MapReadOnlyView: no protection beyond reading
  // Marks the regions RemapSectionView may change; it refuses the others, even at a valid base.
  bool sectionView = false;   // MapSectionView
  // Set and cleared by RemapSectionView together with the page protections, so VirtualProtect
  // cannot bring writing back while it is set.
  bool writeDropped = false;  // DropWriteAccess: no protection asking write
};

// The one mutex guards all the other fields. It is not recursive, so code that holds it must not
// call QueryProtection, VirtualAlloc, VirtualProtect or VirtualFree, which lock it themselves.
struct State {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, DWORD> pages;  // page outside every region -> PAGE_*
  std::map<std::uintptr_t, Region> regions;         // base -> reservation (VirtualAlloc)
  ProtectFault protectFault;
  AllocFault allocFault;
  bool recordAllocations = false;
  // Requested bases in call order, rounded down to 64 KiB; 0 stands for a request that left the
  // address open.
  std::vector<std::uintptr_t> attempts;
};
State& S() {
  static State* s = new State;  // outlives every static destructor that may still free memory
  return *s;
}
std::atomic<std::uint64_t> g_flushes{0};
// Per thread, as on Windows, so an error set by one thread cannot overwrite what another is about
// to read.
thread_local DWORD t_lastError = 0;

// Accepts exactly the six protections below. Any other value, including one of them combined with
// a modifier bit, clears *ok; PROT_NONE is then just a filler and callers must test *ok first.
int ToPosix(DWORD protect, bool* ok) {
  *ok = true;
  switch (protect) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: *ok = false; return PROT_NONE;
  }
}

// Reads the first three letters of a maps permission field: "r-xp" gives PAGE_EXECUTE_READ and
// "rw-p" gives PAGE_READWRITE. Windows has no write-only protection, so w without r also becomes a
// read-write value.
DWORD FromPerms(const char* perms) {
  const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// Scans the kernel's own list of mappings, which makes it the slow last resort of QueryProtection.
// Returns 0 when no mapping holds the page or the list cannot be opened.
DWORD FromProcMaps(std::uintptr_t page) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  char line[512];
  DWORD result = 0;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long lo = 0, hi = 0;
    char perms[8] = {};
    // The upper bound is exclusive, so a page equal to hi belongs to the next mapping. The width 7
    // leaves room for the terminator in perms.
    if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) == 3 && page >= lo && page < hi) {
      result = FromPerms(perms);
      break;
    }
  }
  std::fclose(maps);
  return result;
}

// The region holding an address, or end(). Caller holds the lock.
std::map<std::uintptr_t, Region>::iterator RegionOf(std::uintptr_t address) {
  auto& regions = S().regions;
  // upper_bound finds the first base above the address, so the one before it is the only
  // candidate. With 0x5000-byte regions at 0x10000 and 0x30000, address 0x12000 steps back to
  // 0x10000 and is inside; 0x18000 steps back to the same region but lies past 0x15000, giving
  // end().
  auto it = regions.upper_bound(address);
  if (it == regions.begin()) return regions.end();
  --it;
  return address < it->first + it->second.size ? it : regions.end();
}

// Whether [first, end) meets any region. Caller holds the lock.
bool MeetsRegion(std::uintptr_t first, std::uintptr_t end) {
  // Two cases cover every overlap: a region that starts inside the range, found here, or one that
  // starts earlier and reaches over its first byte, found by RegionOf.
  auto it = S().regions.lower_bound(first);
  if (it != S().regions.end() && it->first < end) return true;
  return RegionOf(first) != S().regions.end();
}

// With at == 0 and no fixed flag the kernel picks the place. Failure comes back as MAP_FAILED, not
// null, so callers compare against that.
void* MapAt(std::uintptr_t at, std::size_t length, int prot, int extra) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | extra;
  if (prot == PROT_NONE) flags |= MAP_NORESERVE;  // reserved address space holds no memory
  return mmap(reinterpret_cast<void*>(at), length, prot, flags, -1, 0);
}

}  // namespace

namespace detail {
// Asks the sources in order: the region table, the recorded page changes, then the kernel's map.
// Expects a page-aligned address, since the recorded pages are keyed that way. Returns 0 for a
// reserved page as well as for unmapped memory.
DWORD QueryProtection(std::uintptr_t page) {
  {
    // The scope ends before FromProcMaps, so other threads are not held up while the maps file is
    // read.
    std::lock_guard lock(S().lock);
    if (auto r = RegionOf(page); r != S().regions.end()) return r->second.pages[(page - r->first) / kPage];
    auto it = S().pages.find(page);
    if (it != S().pages.end()) return it->second;
  }
  return FromProcMaps(page);
}
}  // namespace detail

// The hook runs at the start of each VirtualProtect call with valid arguments; a nonzero result
// becomes the last error and the call fails before anything changes.
void SetVirtualProtectFault(ProtectFault fault) {
  std::lock_guard lock(S().lock);
  S().protectFault = std::move(fault);
}
// Consulted for new reservations, not for commits inside an existing one, which VirtualAlloc
// passes to CommitInRegion first.
void SetVirtualAllocFault(AllocFault fault) {
  std::lock_guard lock(S().lock);
  S().allocFault = std::move(fault);
}
// Clears the list whether recording is switched on or off, so take the attempts before switching
// off.
void RecordAllocations(bool on) {
  std::lock_guard lock(S().lock);
  S().recordAllocations = on;
  S().attempts.clear();
}
std::vector<std::uintptr_t> TakeAllocationAttempts() {
  std::lock_guard lock(S().lock);
  // Hands over the list and leaves an empty one, so two calls in a row never return the same
  // attempt; recording stays as it was.
  return std::exchange(S().attempts, {});
}
std::uint64_t FlushCount() { return g_flushes.load(); }
DWORD PageProtection(const void* address) {
  return detail::QueryProtection(reinterpret_cast<std::uintptr_t>(address) & ~(kPage - 1));
}
void ForgetRegion(const void* base, std::size_t size) {
  const auto first = reinterpret_cast<std::uintptr_t>(base) & ~(kPage - 1);
  std::lock_guard lock(S().lock);
  // Takes the cheaper way: with 10 recorded pages and a range of 256 pages it walks the 10
  // records, otherwise it erases page by page. Regions are not touched, just the records of pages
  // outside them.
  if (S().pages.size() < size / kPage) {
    std::erase_if(S().pages, [&](const auto& p) { return p.first >= first && p.first < first + size; });
  } else {
    for (auto p = first; p < first + size; p += kPage) S().pages.erase(p);
  }
}
void* MapReadOnlyView(const void* bytes, SIZE_T size) {
  // Mapped writable first because the bytes still have to be copied in; the switch to
  // PAGE_READONLY must come after the memcpy.
  void* view = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (view == nullptr) return nullptr;
  std::memcpy(view, bytes, size);
  DWORD old = 0;
  VirtualProtect(view, size, PAGE_READONLY, &old);
  // Taken only now because VirtualAlloc and VirtualProtect lock the same mutex. The at() lookup
  // finds the region because VirtualAlloc registers it under the address it returns.
  std::lock_guard lock(S().lock);
  S().regions.at(reinterpret_cast<std::uintptr_t>(view)).readOnlyView = true;
  return view;
}
void UnmapReadOnlyView(void* view) {
  // Accepts null, so the result of a failed MapReadOnlyView can be passed straight in.
  if (view != nullptr) VirtualFree(view, 0, MEM_RELEASE);
}
void* MapSectionView(void* at, SIZE_T size) {
  // A given address is rounded down to 64 KiB, so the returned view can start below it; that
  // returned base is what the other section-view calls need.
  void* view = VirtualAlloc(at, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  if (view == nullptr) return nullptr;
  std::lock_guard lock(S().lock);
  S().regions.at(reinterpret_cast<std::uintptr_t>(view)).sectionView = true;
  return view;
}
namespace {
// Every page of a section view takes the protection its new mapping gives.
bool RemapSectionView(void* view, DWORD protect, bool dropped) {
  std::lock_guard lock(S().lock);
  auto it = S().regions.find(reinterpret_cast<std::uintptr_t>(view));
  // Needs the exact base of a section view; an address further inside the view is not found.
  if (it == S().regions.end() || !it->second.sectionView) return false;
  bool ok = false;
  // The ok flag is not read because both callers pass protections that ToPosix knows. The page
  // records change only after the kernel has accepted the new protection.
  if (mprotect(view, it->second.size, ToPosix(protect, &ok)) != 0) return false;
  std::fill(it->second.pages.begin(), it->second.pages.end(), protect);
  it->second.writeDropped = dropped;
  return true;
}
}  // namespace
bool DropWriteAccess(void* view) { return RemapSectionView(view, PAGE_EXECUTE_READ, true); }
bool RestoreWriteAccess(void* view) { return RemapSectionView(view, PAGE_EXECUTE_READWRITE, false); }
void UnmapSectionView(void* view) {
  if (view != nullptr) VirtualFree(view, 0, MEM_RELEASE);
}
// Drops both hooks and the recording, but keeps regions and recorded page protections, because
// that memory is still mapped.
void ResetFaults() {
  std::lock_guard lock(S().lock);
  S().protectFault = nullptr;
  S().allocFault = nullptr;
  S().recordAllocations = false;
  S().attempts.clear();
}

}  // namespace hly::standin::win32

using namespace hly::standin::win32;
using hly::standin::win32::detail::kPage;

extern "C" {

DWORD WINAPI GetLastError() { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }
// The pseudo handle -1, which ReadProcessMemory compares against.
HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// Checks the arguments, asks the fault hook, then follows one of two paths: pages inside a region
// are checked and updated in its table, other memory goes by QueryProtection and gets page
// records. On success *oldProtect holds the former protection of the first page, even when later
// pages differed.
BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect, PDWORD oldProtect) {
  if (oldProtect == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  bool ok = false;
  const int prot = ToPosix(newProtect, &ok);
  if (!ok || size == 0 || address == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ProtectFault fault;
  {
    std::lock_guard lock(S().lock);
    // Copied so that the hook runs without the lock and may itself call functions that take it.
    fault = S().protectFault;
  }
  if (fault) {
    if (DWORD error = fault(address, size, newProtect); error != 0) {
      SetLastError(error);
      return FALSE;
    }
  }
  // Each page the range touches is included. With 4 KiB pages, address 0x1FF0 and size 0x20 give
  // first 0x1000 and end 0x3000, so two pages change for 32 bytes.
  const auto first = reinterpret_cast<std::uintptr_t>(address) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(address) + size + kPage - 1) & ~(kPage - 1);
  // A unique_lock, because the path for memory outside the regions has to release it early.
  std::unique_lock lock(S().lock);
  if (auto r = RegionOf(first); r != S().regions.end()) {
    // Committed pages of one reservation only; anything else changes nothing.
    Region& region = r->second;
    if (region.readOnlyView && newProtect != PAGE_READONLY && newProtect != PAGE_NOACCESS) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // The two protections that include writing are refused until RestoreWriteAccess clears the
    // flag; the other four still work.
    if (region.writeDropped && (newProtect == PAGE_READWRITE || newProtect == PAGE_EXECUTE_READWRITE)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const std::size_t lo = (first - r->first) / kPage, hi = (end - r->first) / kPage;
    // The bounds test comes first and also guards the loop: when the range runs past the region,
    // no entry of pages is read.
    bool committed = end <= r->first + region.size;
    for (std::size_t i = lo; committed && i < hi; ++i) committed = region.pages[i] != 0;
    if (!committed || mprotect(reinterpret_cast<void*>(first), end - first, prot) != 0) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    *oldProtect = region.pages[lo];
    // Reached only after mprotect succeeded, so the table and the real protection stay in step.
    std::fill(region.pages.begin() + static_cast<std::ptrdiff_t>(lo), region.pages.begin() + static_cast<std::ptrdiff_t>(hi),
              newProtect);
    return TRUE;
  }
  // The range starts outside the regions but runs into one, so it would span two allocations.
  if (MeetsRegion(first, end)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  // QueryProtection locks the same mutex, so keeping it here would deadlock.
  lock.unlock();
  const DWORD old = detail::QueryProtection(first);
  // A zero means nothing is mapped at the first page.
  if (old == 0 || mprotect(reinterpret_cast<void*>(first), end - first, prot) != 0) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  {
    std::lock_guard relock(S().lock);
    // Recorded so that later queries return the Windows value without reading the maps file;
    // ForgetRegion or a new reservation at this place removes the entries.
    for (auto p = first; p < end; p += kPage) S().pages[p] = newProtect;
  }
  *oldProtect = old;
  return TRUE;
}

namespace {

// Commits pages of an existing reservation (MEM_COMMIT alone at an address). Committed pages keep
// their contents and take the new protection; fresh ones read as zeros (reserved pages were never
// touched, decommitted ones were replaced).
LPVOID CommitInRegion(std::uintptr_t address, SIZE_T size, DWORD protect, int prot) {
  const auto first = address & ~(kPage - 1);
  const auto end = (address + size + kPage - 1) & ~(kPage - 1);
  std::lock_guard lock(S().lock);
  auto r = RegionOf(first);
  // The order matters: the region and its bounds are tested before mprotect runs, so a range that
  // leaves the reservation changes nothing.
  if (r == S().regions.end() || end > r->first + r->second.size ||
      mprotect(reinterpret_cast<void*>(first), end - first, prot) != 0) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  auto& pages = r->second.pages;
  std::fill(pages.begin() + static_cast<std::ptrdiff_t>((first - r->first) / kPage),
            pages.begin() + static_cast<std::ptrdiff_t>((end - r->first) / kPage), protect);
  // Returns the start of the first page, which can lie below the address passed in.
  return reinterpret_cast<LPVOID>(first);
}

}  // namespace

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  bool ok = false;
  const int prot = ToPosix(protect, &ok);
  if (!ok || size == 0 || (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool commit = (allocationType & MEM_COMMIT) != 0;
  // Commits into an existing reservation leave here, before the attempt list and the fault hook
  // are reached.
  if ((allocationType & MEM_RESERVE) == 0 && address != nullptr) {
    return CommitInRegion(reinterpret_cast<std::uintptr_t>(address), size, protect, prot);
  }
  // A new reservation (MEM_COMMIT alone without an address reserves as well), at the 64 KiB
  // allocation granularity; its pages are inaccessible until committed.
  const auto want = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{0xFFFF};
  AllocFault fault;
  {
    std::lock_guard lock(S().lock);
    // Noted before the hook and the mapping, so refused and failed attempts are listed too.
    if (S().recordAllocations) S().attempts.push_back(want);
    fault = S().allocFault;
  }
  if (fault) {
    if (DWORD error = fault(reinterpret_cast<void*>(want), size); error != 0) {
      SetLastError(error);
      return nullptr;
    }
  }
  // Rounding the base down must not lose the tail, so the skipped distance is added to the size.
  // With 4 KiB pages, address 0x12345678 and size 0x1000 give want 0x12340000 and 0x5678 + 0x1000
  // = 0x6678 bytes, rounded up to 0x7000.
  const std::size_t length =
      ((want != 0 ? reinterpret_cast<std::uintptr_t>(address) - want : 0) + size + kPage - 1) & ~(kPage - 1);
  const int mapProt = commit ? prot : PROT_NONE;
  void* got = nullptr;
  if (want != 0) {
    // MAP_FIXED_NOREPLACE makes the call fail if something is already mapped there, where plain
    // MAP_FIXED would replace it.
    got = MapAt(want, length, mapProt, MAP_FIXED_NOREPLACE);
  } else {
    // Anywhere: at the 64 KiB granularity, as Windows places reservations.
    void* wide = MapAt(0, length + 0x10000, mapProt, 0);
    got = wide;
    if (wide != MAP_FAILED) {
      const auto lo = reinterpret_cast<std::uintptr_t>(wide);
      // The extra 64 KiB guarantees an aligned start inside the mapping; what lies before and
      // after is given back. For lo 0x7f0000003000 and length 0x2000, aligned is 0x7f0000010000,
      // so 0xD000 bytes go in front and 0x3000 behind.
      const auto aligned = (lo + 0xFFFF) & ~std::uintptr_t{0xFFFF};
      if (aligned > lo) munmap(wide, aligned - lo);
      if (aligned + length < lo + length + 0x10000) {
        munmap(reinterpret_cast<void*>(aligned + length), lo + length + 0x10000 - (aligned + length));
      }
      got = reinterpret_cast<void*>(aligned);
    }
  }
  if (got == MAP_FAILED) {
    SetLastError(want != 0 ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
  // elsewhere; such a mapping is undone and reported as a taken address.
  if (want != 0 && reinterpret_cast<std::uintptr_t>(got) != want) {
    munmap(got, length);
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  std::lock_guard lock(S().lock);
  const auto base = reinterpret_cast<std::uintptr_t>(got);
  Region& region = S().regions[base];
  region.size = length;
  region.allocationProtect = protect;
  // The table must have one entry for each mapped page, since the other functions index it without
  // a further check.
  region.pages.assign(length / kPage, commit ? protect : 0);
  // Protections recorded for memory that was here before are stale.
  std::erase_if(S().pages, [&](const auto& p) { return p.first >= base && p.first < base + length; });
  return got;
}

// MEM_DECOMMIT drops contents but keeps the reservation; MEM_RELEASE ends it and needs the exact
// base with size 0. The lock is held throughout.
BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard lock(S().lock);
  if (freeType == MEM_DECOMMIT) {
    // Committed or not, every page of the range goes back to reserved (and reads as zeros when
    // committed again). Size 0 from the base means the whole region.
    auto r = RegionOf(at);
    // A size of 0 is accepted at the region's base alone; elsewhere it does not say where to stop.
    if (r == S().regions.end() || (size == 0 && at != r->first)) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    const auto first = at & ~(kPage - 1);
    const auto end = size == 0 ? r->first + r->second.size : (at + size + kPage - 1) & ~(kPage - 1);
    // MAP_FIXED replaces whatever is mapped in the range, so the bounds must be tested first.
    // Fresh anonymous pages take the place of the old ones, which discards their contents.
    if (end > r->first + r->second.size || MapAt(first, end - first, PROT_NONE, MAP_FIXED) == MAP_FAILED) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    auto& pages = r->second.pages;
    std::fill(pages.begin() + static_cast<std::ptrdiff_t>((first - r->first) / kPage),
              pages.begin() + static_cast<std::ptrdiff_t>((end - r->first) / kPage), 0);
    return TRUE;
  }
  auto it = S().regions.find(at);
  if (freeType != MEM_RELEASE || size != 0 || it == S().regions.end()) {
    if (it == S().regions.end() && address != nullptr && freeType == MEM_RELEASE) {
      hly::standin::ReportViolation("VirtualFree: not an allocation base");
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Unmapping and erasing happen under one lock. The kernel may hand the address to another thread
  // at once, but that thread's VirtualAlloc cannot register it until the old entry is gone.
  munmap(address, it->second.size);
  S().regions.erase(it);
  return TRUE;
}

// Inside a region it describes a run of equal pages; elsewhere it describes a single page, so a
// caller walking such memory advances one page at a time.
SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length) {
  if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const auto page = reinterpret_cast<std::uintptr_t>(address) & ~(kPage - 1);
  // Fields not set below stay zero, such as AllocationBase for memory that belongs to neither a
  // region nor a module.
  std::memset(buffer, 0, sizeof *buffer);
  buffer->BaseAddress = reinterpret_cast<PVOID>(page);
  buffer->RegionSize = kPage;
  std::uintptr_t moduleBase = 0;
  const bool inModule = detail::ModuleOfAddress(page, &moduleBase);
  {
    std::lock_guard lock(S().lock);
    if (auto r = RegionOf(page); r != S().regions.end()) {
      // The run of pages from this one that share its state and protection, within the region.
      const auto& pages = r->second.pages;
      // Comparing the entries covers state and protection together, since 0 means reserved. For
      // pages {RW, RW, 0, 0}, a query in the first page reports two committed pages, one in the
      // third two reserved pages.
      std::size_t i = (page - r->first) / kPage, j = i + 1;
      while (j < pages.size() && pages[j] == pages[i]) ++j;
      buffer->AllocationBase = reinterpret_cast<PVOID>(r->first);
      buffer->AllocationProtect = r->second.allocationProtect;
      buffer->RegionSize = (j - i) * kPage;
      buffer->State = pages[i] != 0 ? MEM_COMMIT : MEM_RESERVE;
      // Zero for a reserved page, matching its MEM_RESERVE state.
      buffer->Protect = pages[i];
      buffer->Type = inModule ? MEM_IMAGE : MEM_PRIVATE;
      return sizeof *buffer;
    }
  }
  const DWORD protect = detail::QueryProtection(page);
  if (protect == 0) {
    buffer->State = MEM_FREE;
    buffer->Protect = PAGE_NOACCESS;
    return sizeof *buffer;
  }
  buffer->State = MEM_COMMIT;
  buffer->Protect = protect;
  if (inModule) {
    buffer->AllocationBase = reinterpret_cast<PVOID>(moduleBase);
    buffer->Type = MEM_IMAGE;
  } else {
    buffer->Type = MEM_PRIVATE;
  }
  return sizeof *buffer;
}

BOOL WINAPI FlushInstructionCache(HANDLE, LPCVOID address, SIZE_T size) {
  auto* p = static_cast<char*>(const_cast<void*>(address));
  __builtin___clear_cache(p, p + size);
  // Counted after the cache is cleared; FlushCount returns the total across all threads.
  g_flushes.fetch_add(1);
  return TRUE;
}

BOOL WINAPI ReadProcessMemory(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  iovec local{buffer, size};
  iovec remote{const_cast<void*>(address), size};
  // Copying through the kernel turns an unreadable address into an error result, where a plain
  // memcpy would crash the process.
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  const SIZE_T copied = n < 0 ? 0 : static_cast<SIZE_T>(n);
  // Written on failure as well, so the caller can see how much arrived; an error from the kernel
  // counts as 0 bytes.
  if (read != nullptr) *read = copied;
  if (copied != size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

void WINAPI FlushProcessWriteBuffers() {
  // The kernel requires a process to register before it uses the private expedited command. The
  // static makes that happen once, and its result decides whether the fast path is tried at all.
  static const bool expedited = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  if (expedited && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
  // Without membarrier: taking write access from a touched page makes the kernel interrupt every
  // CPU that runs this process to flush its TLB, and the interrupt serialises each of them.
  static std::mutex lock;
  static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // One thread at a time: another caller setting PROT_NONE between the first mprotect and the
  // write would make the write fault.
  std::lock_guard guard(lock);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (page == MAP_FAILED) return;
  // The write in the middle makes the page present; without it there would be no live translation
  // for the second mprotect to flush.
  mprotect(page, 4096, PROT_READ | PROT_WRITE);
  *static_cast<volatile char*>(page) = 1;
  mprotect(page, 4096, PROT_NONE);
}

}  // extern "C"
