// Linked into the sanitizer tree's test, fuzz and benchmark programs. The sanitizer runtime keeps
// about 8 MB of hash tables (its stack depot) in the program's .bss: allocations write to random
// buckets of them, and LeakSanitizer reads all of them at exit, each 4 KB page a fault of its own.
// That was a third of a short test's CPU time, and CTest starts over a thousand such programs.
// Before any constructor runs, each whole 2 MB range of .bss is moved onto memory that may use huge
// pages, which makes those thousands of faults a handful. Where the kernel has no huge pages for us,
// or a range cannot be moved safely, it stays as it was.
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

extern char _edata[], __bss_start[], _end[];

enum { kPage = 4096, kHuge = 2 << 20, kPagesPerHuge = kHuge / kPage };

// The sanitizer runtime has started (its entry comes first) and has written a few pages of its
// tables; nothing else runs yet, on this thread or another. A range is replaced by a fresh mapping
// and the pages written so far are copied back, so only a range whose pages are all in memory or
// untouched can be moved: /proc/self/pagemap tells which (bit 63 present, bit 62 swapped).
__attribute__((no_sanitize("address", "undefined"))) static void hly_huge_bss(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  for (char** e = envp; e && *e; ++e)  // HLY_HUGE_BSS=0 leaves .bss alone, for comparisons
    if (__builtin_strcmp(*e, "HLY_HUGE_BSS=0") == 0) return;
  // Past the last page that holds file data as well (_edata), which a fresh mapping would lose.
  const uintptr_t first = (uintptr_t)__bss_start > (uintptr_t)_edata ? (uintptr_t)__bss_start : (uintptr_t)_edata;
  const uintptr_t begin = (((first + kPage - 1) & ~(uintptr_t)(kPage - 1)) + kHuge - 1) & ~(uintptr_t)(kHuge - 1);
  const uintptr_t end = (uintptr_t)_end & ~(uintptr_t)(kHuge - 1);
  if (end <= begin) return;
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return;
  char* saved = mmap(0, kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  uint64_t entries[kPagesPerHuge];  // not static: .bss is what is being replaced
  for (uintptr_t range = begin; saved != MAP_FAILED && range < end; range += kHuge) {
    if (pread(pagemap, entries, sizeof entries, (off_t)(range / kPage * sizeof entries[0])) != sizeof entries) break;
    int written = 0, swapped = 0;
    for (int i = 0; i < kPagesPerHuge; ++i) {
      written += (int)(entries[i] >> 63);
      swapped |= (int)(entries[i] >> 62) & 1;
    }
    if (swapped) continue;
    for (int i = 0, k = 0; i < kPagesPerHuge; ++i)
      if (entries[i] >> 63) __builtin_memcpy(saved + (uintptr_t)(k++) * kPage, (char*)range + (uintptr_t)i * kPage, kPage);
    // MAP_FIXED replaces the range in one step; should it fail, the range may already be gone.
    if (mmap((void*)range, kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      __builtin_trap();
    (void)madvise((void*)range, kHuge, MADV_HUGEPAGE);
    for (int i = 0, k = 0; written && i < kPagesPerHuge; ++i)
      if (entries[i] >> 63) __builtin_memcpy((char*)range + (uintptr_t)i * kPage, saved + (uintptr_t)(k++) * kPage, kPage);
  }
  if (saved != MAP_FAILED) munmap(saved, kHuge);
  close(pagemap);
}

// .preinit_array runs before every constructor, right after the sanitizer runtime's own entry.
__attribute__((section(".preinit_array"), used)) static void (*const hly_huge_bss_entry)(int, char**, char**) =
    hly_huge_bss;
