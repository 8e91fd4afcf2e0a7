// Linked into the sanitizer tree's test, fuzz and benchmark programs. The sanitizer runtime keeps
// about 8 MB of hash tables (its stack depot) in the program's .bss, and instrumented globals with
// their red zones make .data several MB: allocations write to random buckets of the tables, and
// LeakSanitizer reads all of both at exit, each 4 KB page a fault of its own. That was a third of a
// short test's CPU time, and CTest starts over a thousand such programs. Before any constructor
// runs, each 2 MB range of the writable segment is moved onto memory that may use huge pages, which
// makes those thousands of faults a handful. Where the kernel has no huge pages for us, or a range
// cannot be moved safely, it stays as it was.
#define _GNU_SOURCE
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

extern char _edata[], _end[];

// Nothing here may touch the sanitizer runtime or the fuzzer's counters (see below).
#define HLY_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "coverage")))

enum { kPage = 4096, kHuge = 2 << 20, kPagesPerHuge = kHuge / kPage };

// While a range is moved, what lives in it is missing or zero: the sanitizer runtime's state, which
// its interceptors of mmap, mremap, madvise and memcpy read, the fuzzer's coverage counters, which
// instrumented code writes, and, where the range starts at the program's .got.plt, the entries that
// calls into libc jump through (so syscall() itself would fault there, one start in a few hundred as
// the load address falls). So the move enters the kernel by its own instruction, copies without a
// library call, and none of this file is instrumented.
HLY_UNINSTRUMENTED static inline long sys6(long n, long a, long b, long c, long d, long e, long f) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
// The kernel's failure is -errno, the top 4095 values.
HLY_UNINSTRUMENTED static inline void* as_map(long ret) {
  return (unsigned long)ret > (unsigned long)-4096L ? MAP_FAILED : (void*)ret;
}
HLY_UNINSTRUMENTED static inline void* sys_mmap(void* at, uintptr_t size, int prot, int flags) {
  return as_map(sys6(SYS_mmap, (long)at, (long)size, prot, flags, -1, 0));
}
HLY_UNINSTRUMENTED static inline void* sys_mremap_to(void* from, uintptr_t size, void* to) {
  return as_map(sys6(SYS_mremap, (long)from, (long)size, (long)size, MREMAP_MAYMOVE | MREMAP_FIXED, (long)to, 0));
}
HLY_UNINSTRUMENTED static inline void sys_munmap(void* at, uintptr_t size) { (void)sys6(SYS_munmap, (long)at, (long)size, 0, 0, 0, 0); }
HLY_UNINSTRUMENTED static inline void sys_madvise(uintptr_t at, uintptr_t size, int advice) {
  (void)sys6(SYS_madvise, (long)at, (long)size, advice, 0, 0, 0);
}
HLY_UNINSTRUMENTED static inline void copy_page(void* to, const void* from) {
  uintptr_t n = kPage;
  __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
}

HLY_UNINSTRUMENTED static inline uintptr_t page_up(uintptr_t a) { return (a + kPage - 1) & ~(uintptr_t)(kPage - 1); }
HLY_UNINSTRUMENTED static inline uintptr_t huge_up(uintptr_t a) { return (a + kHuge - 1) & ~(uintptr_t)(kHuge - 1); }

// Start of the writable part of the program's loaded segment that ends at _end (.data, then .bss),
// or 0. Where a linker puts RELRO at the head of that segment, the start is past it: the loader has
// made those pages read-only, and a fresh mapping would undo that.
HLY_UNINSTRUMENTED static uintptr_t writable_segment_start(void) {
  const ElfW(Phdr)* phdr = (const ElfW(Phdr)*)getauxval(AT_PHDR);
  const unsigned long count = getauxval(AT_PHNUM);
  if (!phdr) return 0;
  uintptr_t bias = 0, start = 0, relro_end = 0;
  for (unsigned long i = 0; i < count; ++i)
    if (phdr[i].p_type == PT_PHDR) bias = (uintptr_t)phdr - phdr[i].p_vaddr;
  for (unsigned long i = 0; i < count; ++i) {
    const uintptr_t lo = bias + phdr[i].p_vaddr, hi = lo + phdr[i].p_memsz;
    if (phdr[i].p_type == PT_LOAD && (phdr[i].p_flags & PF_W) && lo < (uintptr_t)_end && (uintptr_t)_end <= hi)
      start = lo;
    if (phdr[i].p_type == PT_GNU_RELRO) relro_end = hi;
  }
  return start && relro_end > start ? relro_end : start;
}

// The sanitizer runtime has started (its entry comes first) and has written a few pages of its
// tables; nothing else runs yet, on this thread or another. A range is moved aside whole (mremap
// carries its pages, no copy and no fault), a fresh mapping takes its place, and the pages that
// hold anything are copied back: every page below _edata (file data, whether read yet or not) and
// the .bss pages written so far. /proc/self/pagemap tells which those are (bit 63 present, bit 62
// swapped); a range with a page in swap stays where it is.
HLY_UNINSTRUMENTED static void hly_huge_bss(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  for (char** e = envp; e && *e; ++e)  // HLY_HUGE_BSS=0 leaves the segment alone, for comparisons
    if (__builtin_strcmp(*e, "HLY_HUGE_BSS=0") == 0) return;
  const uintptr_t segment = writable_segment_start();
  if (!segment) return;
  // Whole ranges only: the part below the first boundary may share its range with RELRO or code.
  const uintptr_t begin = huge_up(page_up(segment));
  const uintptr_t file_end = page_up((uintptr_t)_edata);
  const uintptr_t mapped_end = page_up((uintptr_t)_end);
  uintptr_t end = mapped_end & ~(uintptr_t)(kHuge - 1);
  // The last range reaches past _end; when nothing is mapped there, the rest of it is claimed so
  // that the tail of .bss is a whole range too. Kernels without MAP_FIXED_NOREPLACE take it as a
  // hint and map elsewhere, which is undone.
  if (end < mapped_end && end >= begin) {
    void* rest = mmap((void*)mapped_end, end + kHuge - mapped_end, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (rest == (void*)mapped_end)
      end += kHuge;
    else if (rest != MAP_FAILED)
      munmap(rest, end + kHuge - mapped_end);
  }
  if (end <= begin) return;
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return;
  uint64_t entries[kPagesPerHuge];  // not static: the segment is what is being replaced
  for (uintptr_t range = begin; range < end; range += kHuge) {
    if (pread(pagemap, entries, sizeof entries, (off_t)(range / kPage * sizeof entries[0])) != sizeof entries) break;
    int swapped = 0;
    for (int i = 0; i < kPagesPerHuge; ++i) swapped |= (int)(entries[i] >> 62) & 1;
    if (swapped) continue;
    // A range that spans two mappings (file data and .bss, or .bss and the claimed rest) moves in
    // one step only on kernels that move several at once (6.17 on); elsewhere it stays as it is.
    char* const old = sys_mmap(0, kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
    if (old == MAP_FAILED) break;
    if (sys_mremap_to((void*)range, kHuge, old) == MAP_FAILED) {
      sys_munmap(old, kHuge);
      continue;
    }
    if (sys_mmap((void*)range, kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED) ==
        MAP_FAILED) {
      if (sys_mremap_to(old, kHuge, (void*)range) == MAP_FAILED) __builtin_trap();
      continue;
    }
    sys_madvise(range, kHuge, MADV_HUGEPAGE);
    for (int i = 0; i < kPagesPerHuge; ++i) {
      const uintptr_t page = range + (uintptr_t)i * kPage;
      if (page < file_end || (entries[i] >> 63)) copy_page((void*)page, old + (uintptr_t)i * kPage);
    }
    sys_munmap(old, kHuge);
  }
  close(pagemap);
}

// .preinit_array runs before every constructor, right after the sanitizer runtime's own entry.
__attribute__((section(".preinit_array"), used)) static void (*const hly_huge_bss_entry)(int, char**, char**) =
    hly_huge_bss;
