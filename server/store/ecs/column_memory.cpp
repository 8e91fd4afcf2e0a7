#include "server/store/ecs/column_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "server/core/process_heap.hpp"

namespace Halyard::Relay::Ecs {

namespace {
// Large blocks are mapped by us rather than by malloc: malloc's adaptive threshold moves large
// blocks onto its heap after a few frees, and then every growth copies.
constexpr size_t kMapThreshold = size_t{256} << 10;
constexpr size_t kHugeThreshold = size_t{2} << 20;

struct alignas(32) Header {
  size_t mapped;  // bytes mapped, 0 for a malloc block
  size_t bytes;   // usable bytes after the header
  size_t dirty;   // mapped blocks: bytes after the header that may have been written; the rest are zero
  size_t released;  // kept blocks: 1 once its pages were given back
};

size_t pageSize() {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

Header* headerOf(void* block) { return static_cast<Header*>(block) - 1; }

void adviseHuge(void* region, size_t bytes) {
  // A hint only: without transparent huge pages the call fails and nothing changes.
  if (bytes >= kHugeThreshold) (void)madvise(region, bytes, MADV_HUGEPAGE);
}

// Blocks from 1 MiB on are mapped in whole aligned huge pages: a block grows by doubling, and only
// whole 2 MiB extents can take a huge page, so a 1.5 MiB block grown to 3 MiB would get none.
constexpr size_t kHugeRounding = size_t{1} << 20;

size_t mappedSize(size_t total) {
  const size_t pages = (total + pageSize() - 1) & ~(pageSize() - 1);
  if (pages < kHugeRounding) return pages;
  return (pages + kHugeThreshold - 1) & ~(kHugeThreshold - 1);
}

bool hugeAligned(const void* region) { return (reinterpret_cast<uintptr_t>(region) & (kHugeThreshold - 1)) == 0; }

// Fresh pages for `mapped` bytes (a whole number of pages). Regions of a huge page or more start on
// a huge-page boundary: only whole aligned 2 MiB extents can take a huge page, and each small page
// of a fresh region costs a fault of its own.
void* mapRegion(size_t mapped) {
  if (mapped < kHugeThreshold) {
    void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) throw std::bad_alloc();
    return region;
  }
  const size_t span = mapped + kHugeThreshold;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugeThreshold - 1) & ~(uintptr_t{kHugeThreshold} - 1);
  const size_t head = aligned - start;
  const size_t tail = span - head - mapped;
  if (head != 0) munmap(raw, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + mapped), tail);
  return reinterpret_cast<void*>(aligned);
}

// Mapped blocks the process let go of, kept with their pages so that a new store's columns start
// out faulted in. The largest goes first: the column that crosses the mapping threshold first is
// the one that grows fastest (the node array), and it grows into what the block already holds.
class BlockPool {
 public:
  static BlockPool& Instance() {
    static auto* pool = [] {
      Core::AddHeapPagesReturn([] { Instance().ReleasePages(); });
      return new BlockPool();  // never destroyed: columns may be freed during exit
    }();
    return *pool;
  }
  bool Keep(Header* header) {
    {
      std::lock_guard guard(mutex_);
      if (kept_ + header->mapped > kKeptLimit) return false;
      kept_ += header->mapped;
      header->released = 0;
      blocks_.push_back(header);
    }
    // Columns a departed crowd left are let go of here (an emptied archetype's shrink): their pages
    // go with the process heap's next return, off the loop.
    Core::NoteHeapReleased(header->mapped);
    return true;
  }
  // Gives back the pages of every kept block but its header's. The blocks stay kept for reuse, and
  // the given-back part reads as zeros when touched again. Returns the bytes given back.
  size_t ReleasePages() {
    const size_t page = pageSize();
    // Taken out while their pages go, so that a column growing meanwhile neither waits for the
    // lock nor gets one of them.
    std::vector<Header*> releasing;
    {
      std::lock_guard guard(mutex_);
      for (size_t i = 0; i < blocks_.size();) {
        Header* header = blocks_[i];
        if (header->released != 0 || header->mapped <= page) {
          ++i;
          continue;
        }
        releasing.push_back(header);
        kept_ -= header->mapped;
        blocks_[i] = blocks_.back();
        blocks_.pop_back();
      }
    }
    size_t released = 0;
    for (Header* header : releasing) {
      (void)madvise(reinterpret_cast<char*>(header) + page, header->mapped - page, MADV_DONTNEED);
      header->dirty = std::min(header->dirty, page - sizeof(Header));
      header->released = 1;
      released += header->mapped - page;
    }
    std::lock_guard guard(mutex_);
    for (Header* header : releasing) {
      kept_ += header->mapped;
      blocks_.push_back(header);
    }
    return released;
  }
  Header* TakeLargest() {
    std::lock_guard guard(mutex_);
    if (blocks_.empty()) return nullptr;
    auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                    [](const Header* a, const Header* b) { return a->mapped < b->mapped; });
    Header* header = *largest;
    *largest = blocks_.back();
    blocks_.pop_back();
    kept_ -= header->mapped;
    return header;
  }

 private:
  static constexpr size_t kKeptLimit = size_t{512} << 20;
  std::mutex mutex_;
  std::vector<Header*> blocks_;
  size_t kept_ = 0;
};

// A mapped block of at least `total` bytes; `zeroFrom` gets the offset after the header from which
// its bytes are known to be zero.
void* mapBlock(size_t total, size_t& zeroFrom) {
  const size_t mapped = mappedSize(total);
  Header* header = BlockPool::Instance().TakeLargest();
  if (header) {
    if (header->mapped < mapped) {
      void* region = mremap(header, header->mapped, mapped, MREMAP_MAYMOVE);
      if (region == MAP_FAILED) {
        munmap(header, header->mapped);
        throw std::bad_alloc();
      }
      adviseHuge(region, mapped);
      header = static_cast<Header*>(region);
      header->mapped = mapped;
    }
  } else {
    void* region = mapRegion(mapped);
    adviseHuge(region, mapped);
    header = static_cast<Header*>(region);
    header->mapped = mapped;
    header->dirty = 0;
  }
  zeroFrom = header->dirty;
  header->bytes = total - sizeof(Header);
  header->dirty = std::max(header->dirty, header->bytes);
  return header + 1;
}

void* mallocBlock(size_t total) {
  auto* header = static_cast<Header*>(std::malloc(total));
  if (!header) throw std::bad_alloc();
  header->mapped = 0;
  header->bytes = total - sizeof(Header);
  return header + 1;
}
}  // namespace

namespace {
constexpr size_t kNothingZero = ~size_t{0};

void* allocate(size_t bytes, size_t& zeroFrom) {
  const size_t total = bytes + sizeof(Header);
  zeroFrom = kNothingZero;
  return total >= kMapThreshold ? mapBlock(total, zeroFrom) : mallocBlock(total);
}

// columnRealloc; `zeroFrom` gets the offset from which the result is known to hold zeros.
void* reallocate(void* block, size_t bytes, size_t& zeroFrom) {
  if (!block) return allocate(bytes, zeroFrom);
  Header* header = headerOf(block);
  const size_t total = bytes + sizeof(Header);
  zeroFrom = kNothingZero;
  if (header->mapped != 0 && total >= kMapThreshold) {
    // Pages move with the mapping: no copy, no new faults for the kept rows.
    zeroFrom = header->dirty;
    const size_t mapped = mappedSize(total);
    // Growth within what is mapped (a kept block may be larger than its use asked for) keeps it.
    if (mapped == header->mapped || (total <= header->mapped && bytes >= header->bytes)) {
      header->bytes = bytes;
      header->dirty = std::max(header->dirty, bytes);
      return block;
    }
    void* region = MAP_FAILED;
    if (mapped > header->mapped && mapped >= kHugeThreshold) {
      // Grown in place when it is aligned and the pages after it are free; otherwise its pages move
      // to the start of a fresh aligned region, so the grown part can take huge pages.
      if (hugeAligned(header)) region = mremap(header, header->mapped, mapped, 0);
      if (region == MAP_FAILED) {
        void* target = mapRegion(mapped);
        // Moved and grown in one step, so the block stays one mapping: its old pages followed by
        // fresh ones. (Moving only the old pages onto the front of the region would leave two
        // mappings the kernel cannot merge, and the next growth of the block would fail.)
        region = mremap(header, header->mapped, mapped, MREMAP_MAYMOVE | MREMAP_FIXED, target);
        if (region == MAP_FAILED) {
          munmap(target, mapped);
          throw std::bad_alloc();
        }
      }
    } else {
      region = mremap(header, header->mapped, mapped, MREMAP_MAYMOVE);
      if (region == MAP_FAILED) throw std::bad_alloc();
    }
    adviseHuge(region, mapped);
    auto* moved = static_cast<Header*>(region);
    moved->mapped = mapped;
    moved->dirty = std::min(moved->dirty, mapped - sizeof(Header));
    zeroFrom = moved->dirty;
    moved->bytes = bytes;
    moved->dirty = std::max(moved->dirty, bytes);
    return moved + 1;
  }
  if (header->mapped == 0 && total < kMapThreshold) {
    auto* grown = static_cast<Header*>(std::realloc(header, total));
    if (!grown) throw std::bad_alloc();
    grown->bytes = bytes;
    return grown + 1;
  }
  // Crossing the threshold: copy once into the other kind of block.
  void* fresh = allocate(bytes, zeroFrom);
  const size_t kept = std::min(header->bytes, bytes);
  std::memcpy(fresh, block, kept);
  if (zeroFrom != kNothingZero) zeroFrom = std::max(zeroFrom, kept);
  columnFree(block);
  return fresh;
}
}  // namespace

void* columnAlloc(size_t bytes) {
  size_t zeroFrom;
  return allocate(bytes, zeroFrom);
}

void* columnRealloc(void* block, size_t bytes) {
  size_t zeroFrom;
  return reallocate(block, bytes, zeroFrom);
}

void* columnReallocZeroed(void* block, size_t bytes) {
  const size_t oldBytes = block ? headerOf(block)->bytes : 0;
  size_t zeroFrom;
  void* grown = reallocate(block, bytes, zeroFrom);
  // Fresh mapped pages are zero already: only bytes that may have been written need clearing (all
  // of a malloc block's new part, a kept block's up to where it was once used).
  const size_t clearTo = std::min(bytes, zeroFrom);
  if (clearTo > oldBytes) std::memset(static_cast<char*>(grown) + oldBytes, 0, clearTo - oldBytes);
  return grown;
}

void columnFree(void* block) {
  if (!block) return;
  Header* header = headerOf(block);
  if (header->mapped != 0) {
    if (!BlockPool::Instance().Keep(header)) munmap(header, header->mapped);
  } else {
    std::free(header);
  }
}

}  // namespace Halyard::Relay::Ecs
