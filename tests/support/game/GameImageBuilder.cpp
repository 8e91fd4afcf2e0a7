/*
 * Builds an executable image by hand inside a reserved address range and makes it look like a
 * loaded main module. The constructor reserves the range and writes a PE header; functions, tables
 * and globals then go through Place, which commits pages on first use and records one kind per
 * page. Seal turns those kinds into page protections, snapshots the pages that are not data and
 * registers the module, after which placing throws. VerifyRestored compares memory with that
 * snapshot. PlaceInSection has to come before anything is placed in its 64 KiB, because it swaps
 * that part of the reservation for a section view.
 */
#include "tests/support/game/GameImageBuilder.h"

#include <Windows.h>

#include <stdexcept>
#include <string>
#include <tuple>

#include "hly/platform.h"
#include "hly/standin/win32.h"

namespace hly::test {

namespace {

constexpr std::uint64_t kPage = 4096;
// A power of two, so `offset & ~(kChunk - 1)` gives the chunk start: 0x12345 becomes 0x10000.
constexpr std::uint64_t kChunk = GameImageBuilder::kSectionSize;

// Reserved and committed through the Windows API (the stand-in's or the real one), so unplaced
// offsets are reserved pages that take no protection change, as in a real image's gaps.
void* Reserve(std::uintptr_t at, std::size_t size) {
  // An address of 0 lets the system choose; for a fixed address the result is null when the range
  // is already taken.
  return VirtualAlloc(reinterpret_cast<void*>(at), size, MEM_RESERVE, PAGE_NOACCESS);
}
void CommitWritable(void* page, std::size_t size) {
  if (VirtualAlloc(page, size, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    throw std::runtime_error("GameImageBuilder: cannot commit a page");
  }
}
// MEM_RELEASE takes size 0 and the exact start of a reservation, so callers pass the start of a
// whole stretch.
void Release(void* base) { VirtualFree(base, 0, MEM_RELEASE); }
// Header and read-only pages both end up PAGE_READONLY, being neither code nor data.
DWORD SealedProtection(bool placed, bool code, bool data) {
  if (!placed) return PAGE_NOACCESS;
  return code ? PAGE_EXECUTE_READ : (data ? PAGE_READWRITE : PAGE_READONLY);
}

// The slot number arrives in ecx, loaded by the stub over the caller's first argument. Returning 0
// lets the caller carry on after the report.
std::uint64_t GAME_CALL TrapUnplacedSlot(std::uint64_t slot) {
  standin::ReportViolation("called unplaced slot " + std::to_string(slot));
  return 0;
}

// Writes movabs rax, fn; jmp rax with the address in little-endian order. The absolute jump
// reaches a fake at any distance and overwrites rax. It is 12 bytes long, a length the EarlyJcc
// branch counts on.
void AppendTail(std::vector<std::uint8_t>& code, const void* fn) {
  const auto target = reinterpret_cast<std::uint64_t>(fn);
  code.push_back(0x48);
  code.push_back(0xB8);
  for (int i = 0; i < 8; ++i) code.push_back(static_cast<std::uint8_t>(target >> (8 * i)));
  code.push_back(0xFF);
  code.push_back(0xE0);
}

// The displacement counts from the end of its instruction and is stored in little-endian two's
// complement: -5 becomes FB FF FF FF.
void AppendRel32(std::vector<std::uint8_t>& code, std::int64_t rel) {
  const auto r = static_cast<std::int32_t>(rel);
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(r) >> (8 * i)));
}

}  // namespace

ImagePlacement GameImageBuilder::DefaultPlacement() {
#if defined(__SANITIZE_ADDRESS__)
  return ImagePlacement::Anywhere;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return ImagePlacement::Anywhere;
#else
  return ImagePlacement::PreferredBase;
#endif
#else
  return ImagePlacement::PreferredBase;
#endif
}

GameImageBuilder::GameImageBuilder(ImagePlacement placement, const void* nearTo) {
  void* p = nullptr;
  if (placement == ImagePlacement::PreferredBase) {
    p = Reserve(kPreferredBase, kSizeOfImage);
  } else if (placement == ImagePlacement::NearAddress) {
    // Try 64 KiB-aligned spots on both sides, keeping the whole image within ±1 GB of `near`.
    const auto anchor = reinterpret_cast<std::uintptr_t>(nearTo) & ~std::uintptr_t{0xFFFF};
    // Moves outward in 16 MiB steps, trying above the anchor first and then below it, and stops at
    // the first range the system grants.
    for (std::uintptr_t d = 0x1000000; d < 0x40000000 && p == nullptr; d += 0x1000000) {
      p = Reserve(anchor + d, kSizeOfImage);
      // The check keeps the unsigned subtraction from wrapping when the anchor lies too low in the
      // address space.
      if (p == nullptr && anchor > d + kSizeOfImage) p = Reserve(anchor - d - kSizeOfImage, kSizeOfImage);
    }
  } else {
    p = Reserve(0, kSizeOfImage);
  }
  if (p == nullptr) throw std::runtime_error("GameImageBuilder: cannot reserve the image");
  base_ = reinterpret_cast<std::uintptr_t>(p);
  standin::win32::ForgetRegion(p, kSizeOfImage);

  // PE header: MZ, e_lfanew, PE\0\0, AMD64, PE32+ optional header with ImageBase and SizeOfImage.
  std::vector<std::uint8_t> header(0x200, 0);
  IMAGE_DOS_HEADER dos{};
  dos.e_magic = IMAGE_DOS_SIGNATURE;
  // Must equal the offset the NT headers are copied to below. They take 0x108 bytes, so they end
  // at 0x188, inside the 0x200-byte buffer.
  dos.e_lfanew = 0x80;
  std::memcpy(header.data(), &dos, sizeof dos);
  IMAGE_NT_HEADERS64 nt{};
  nt.Signature = IMAGE_NT_SIGNATURE;
  nt.FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  nt.OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  // Stays the preferred base even when the image was reserved elsewhere.
  nt.OptionalHeader.ImageBase = kPreferredBase;
  nt.OptionalHeader.SectionAlignment = 0x1000;
  nt.OptionalHeader.FileAlignment = 0x200;
  nt.OptionalHeader.SizeOfImage = static_cast<DWORD>(kSizeOfImage);
  nt.OptionalHeader.SizeOfHeaders = 0x400;
  nt.OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  std::memcpy(header.data() + 0x80, &nt, sizeof nt);
  // Claims page 0 as a header page, so code or tables in the first 4 KiB are refused, and so is a
  // section view over the first 64 KiB.
  Place(0, header.data(), header.size(), Kind::Header);
}

GameImageBuilder::~GameImageBuilder() {
  if (resetObjects_ != nullptr) resetObjects_();  // the object array lives in this image
  if (sealed_) standin::win32::UnregisterMainModule();
  // After PlaceInSection the range is several separate reservations, and each has to be released
  // from its own start.
  for (const auto& [start, end] : Reservations()) Release(reinterpret_cast<void*>(base_ + start));
  for (std::uint64_t chunk : sections_) standin::win32::UnmapSectionView(reinterpret_cast<void*>(base_ + chunk));
  standin::win32::ForgetRegion(reinterpret_cast<void*>(base_), kSizeOfImage);
}

// Protection works per page, so a page holds one kind. A write may cross pages: 0x20 bytes at
// 0x1FF0 claim both 0x1000 and 0x2000.
void GameImageBuilder::Place(std::uint64_t offset, const void* bytes, std::size_t size, Kind kind) {
  if (sealed_) throw std::logic_error("GameImageBuilder: the image is sealed");
  if (offset + size > kSizeOfImage) throw std::out_of_range("GameImageBuilder: beyond the image");
  for (std::uint64_t page = offset & ~(kPage - 1); page < offset + size; page += kPage) {
    auto [it, fresh] = pages_.emplace(page, kind);
    if (!fresh && it->second != kind) {
      throw std::logic_error("GameImageBuilder: page at +" + std::to_string(page) + " mixes kinds");
    }
    // A page seen before was made writable when it was first claimed.
    if (!fresh) continue;
    DWORD old = 0;
    // Pages of a section view are backed already and need a protection change, whereas reserved
    // pages must be committed.
    if (!InSection(page)) {
      CommitWritable(reinterpret_cast<void*>(base_ + page), kPage);
    } else if (!VirtualProtect(reinterpret_cast<void*>(base_ + page), kPage, PAGE_READWRITE, &old)) {
      throw std::runtime_error("GameImageBuilder: cannot write a section page");
    }
  }
  std::memcpy(reinterpret_cast<void*>(base_ + offset), bytes, size);
}

void GameImageBuilder::Code(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  Place(offset, bytes.data(), bytes.size(), Kind::Code);
}

void GameImageBuilder::Function(std::uint64_t offset, const void* fn, Prologue prologue, const void* helper) {
  std::vector<std::uint8_t> c;
  switch (prologue) {
    case Prologue::HomeSpill:
      c = {0x48, 0x89, 0x4C, 0x24, 0x08, 0x48, 0x89, 0x54, 0x24, 0x10,
           0x4C, 0x89, 0x44, 0x24, 0x18, 0x4C, 0x89, 0x4C, 0x24, 0x20};
      AppendTail(c, fn);
      break;
    case Prologue::RipLoad: {
      // mov rax, [rip+d] reading the PE header; lea r10, [rip+d]
      c = {0x48, 0x8B, 0x05};
      // Each instruction is 7 bytes long, so they end at offset + 7 and offset + 14. Subtracting
      // those ends makes both point at image offset 0.
      AppendRel32(c, -static_cast<std::int64_t>(offset + 7));
      c.insert(c.end(), {0x4C, 0x8D, 0x15});
      AppendRel32(c, -static_cast<std::int64_t>(offset + 14));
      AppendTail(c, fn);
      break;
    }
    case Prologue::EarlyJcc:
      // The branch ends at byte 5, and 5 + 12 = 17 is where the second tail starts. Both tails go
      // to fn, so either path reaches the fake.
      c = {0x48, 0x85, 0xC9, 0x74, 0x0C};  // test rcx, rcx; jz +12 (over the first tail)
      AppendTail(c, fn);
      AppendTail(c, fn);
      break;
    case Prologue::E9Thunk: {
      c = {0xE9};
      // The jump is 5 bytes long, so a displacement of 0x3B lands on the body at +0x40; int3 bytes
      // fill the gap.
      AppendRel32(c, 0x40 - 5);
      c.resize(0x40, 0xCC);
      AppendTail(c, fn);
      break;
    }
    case Prologue::CallRel32: {
      c = {0x48, 0x83, 0xEC, 0x28, 0xE8};
      // The sub takes 4 bytes and the call 5, hence 0x40 - 9. The code up to the tail's end is 25
      // bytes, so the later resize only pads. A C++ helper may overwrite the argument registers
      // before fn runs; the built-in one changes only eax.
      AppendRel32(c, 0x40 - 9);  // helper at +0x40
      c.insert(c.end(), {0x48, 0x83, 0xC4, 0x28});
      AppendTail(c, fn);
      c.resize(0x40, 0xCC);
      if (helper != nullptr) {
        AppendTail(c, helper);
      } else {
        c.insert(c.end(), {0x31, 0xC0, 0xC3});  // helper: xor eax, eax; ret
      }
      break;
    }
    case Prologue::Tiny:
      // Returns 0 without reaching the fake; the next function follows at once.
      c = {0x31, 0xC0, 0xC3, 0x48, 0x89, 0xC8, 0xC3};
      break;
    case Prologue::BackBranch:
      // xor eax, eax; loop: inc rax; cmp rax, rcx; jb loop
      c = {0x31, 0xC0, 0x48, 0xFF, 0xC0, 0x48, 0x39, 0xC8, 0x72, 0xF8};
      AppendTail(c, fn);
      break;
  }
  Code(offset, c);
}

// Offsets, not addresses. With offset 0x1000, callSite 0x1010 and callee 0x2000, twelve nops
// follow the sub and the displacement is 0x2000 - 0x1015 = 0xFEB.
void GameImageBuilder::FrameFunction(std::uint64_t offset, std::uint64_t callSite, std::uint64_t callee) {
  if (callSite < offset + 4) throw std::logic_error("GameImageBuilder: call site before the frame's sub");
  std::vector<std::uint8_t> c = {0x48, 0x83, 0xEC, 0x28};
  c.resize(callSite - offset, 0x90);
  c.push_back(0xE8);
  AppendRel32(c, static_cast<std::int64_t>(callee) - static_cast<std::int64_t>(callSite + 5));
  c.insert(c.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3});
  Code(offset, c);
}

// One stub per slot number, shared by all tables, so a report names the slot but not the table. A
// stub is 17 bytes and fits its 0x20 step.
std::uint64_t GameImageBuilder::TrapStub(std::size_t slot) {
  if (auto it = traps_.find(slot); it != traps_.end()) return it->second;
  // mov ecx, slot; movabs rax, trap; jmp rax
  std::vector<std::uint8_t> c = {0xB9};
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(slot >> (8 * i)));
  AppendTail(c, reinterpret_cast<const void*>(&TrapUnplacedSlot));
  const std::uint64_t at = trapArea_;
  trapArea_ += 0x20;
  Code(at, c);
  traps_[slot] = at;
  return at;
}

void GameImageBuilder::VTable(std::uint64_t offset, std::size_t n,
                              const std::vector<std::pair<std::size_t, const void*>>& slots) {
  std::vector<std::uint64_t> entries(n, 0);
  std::vector<bool> placed(n, false);
  for (const auto& [slot, fn] : slots) {
    // at() throws for a slot beyond n, which also guards the unchecked write below. A slot listed
    // twice keeps its last function, and one listed with null stays null.
    entries.at(slot) = reinterpret_cast<std::uint64_t>(fn);
    placed[slot] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!placed[i]) entries[i] = base_ + TrapStub(i);
  }
  Table(offset, entries.data(), entries.size() * sizeof(std::uint64_t));
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> GameImageBuilder::Reservations() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;
  std::uint64_t from = 0;
  for (std::uint64_t chunk : sections_) {
    // Skips the empty stretch between neighbouring views: chunks 0x10000 and 0x20000 leave [0,
    // 0x10000) and [0x30000, kSizeOfImage).
    if (chunk > from) stretches.emplace_back(from, chunk);
    from = chunk + kChunk;
  }
  if (from < kSizeOfImage) stretches.emplace_back(from, kSizeOfImage);
  return stretches;
}

void GameImageBuilder::PlaceInSection(std::uint64_t offset) {
  if (sealed_) throw std::logic_error("GameImageBuilder: the image is sealed");
  const std::uint64_t chunk = offset & ~(kChunk - 1);
  if (chunk + kChunk > kSizeOfImage) throw std::out_of_range("GameImageBuilder: beyond the image");
  if (InSection(chunk)) return;
  if (auto it = pages_.lower_bound(chunk); it != pages_.end() && it->first < chunk + kChunk) {
    throw std::logic_error("GameImageBuilder: a section goes where nothing is placed yet");
  }
  // The reservation holding the chunk is given back and reserved again around it; its placed pages
  // (all writable before Seal) are committed and filled again.
  std::uint64_t start = 0, end = 0;
  for (const auto& stretch : Reservations()) {
    if (stretch.first <= chunk && chunk < stretch.second) std::tie(start, end) = stretch;
  }
  // Releasing the reservation discards its contents, so placed pages are copied out first.
  std::map<std::uint64_t, std::vector<std::uint8_t>> kept;
  for (auto it = pages_.lower_bound(start); it != pages_.end() && it->first < end; ++it) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(base_ + it->first);
    kept[it->first].assign(p, p + kPage);
  }
  Release(reinterpret_cast<void*>(base_ + start));
  const auto reserveAt = [&](std::uint64_t from, std::uint64_t to) {
    if (from < to && Reserve(base_ + from, to - from) != reinterpret_cast<void*>(base_ + from)) {
      throw std::runtime_error("GameImageBuilder: cannot reserve the image around a section");
    }
  };
  reserveAt(start, chunk);
  reserveAt(chunk + kChunk, end);
  if (standin::win32::MapSectionView(reinterpret_cast<void*>(base_ + chunk), kChunk) !=
      reinterpret_cast<void*>(base_ + chunk)) {
    throw std::runtime_error("GameImageBuilder: cannot map a section view");
  }
  sections_.insert(chunk);
  standin::win32::ForgetRegion(reinterpret_cast<void*>(base_ + start), end - start);
  // These pages keep their entries in pages_, so Place will not commit them again; it has to
  // happen here.
  for (const auto& [page, bytes] : kept) {
    CommitWritable(reinterpret_cast<void*>(base_ + page), kPage);
    std::memcpy(reinterpret_cast<void*>(base_ + page), bytes.data(), kPage);
  }
}

void GameImageBuilder::ProtectSection(std::uint64_t chunk) {
  for (std::uint64_t page = chunk; page < chunk + kChunk; page += kPage) {
    auto it = pages_.find(page);
    const bool placed = it != pages_.end();
    const DWORD protect = SealedProtection(placed, placed && it->second == Kind::Code, placed && it->second == Kind::Data);
    DWORD old = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(base_ + page), kPage, protect, &old)) {
      throw std::runtime_error("GameImageBuilder: cannot protect a section page");
    }
  }
}

void GameImageBuilder::DropWriteAccess(std::uint64_t offset) {
  const std::uint64_t chunk = offset & ~(kChunk - 1);
  if (!InSection(chunk)) throw std::logic_error("GameImageBuilder: no section view there");
  for (auto it = pages_.lower_bound(chunk); it != pages_.end() && it->first < chunk + kChunk; ++it) {
    if (it->second == Kind::Data) throw std::logic_error("GameImageBuilder: a section view holding data stays writable");
  }
  if (!standin::win32::DropWriteAccess(reinterpret_cast<void*>(base_ + chunk))) {
    throw std::runtime_error("GameImageBuilder: cannot map the section view again");
  }
  // Sets the sealed protections again page by page, now on the view without write access.
  ProtectSection(chunk);
}

void GameImageBuilder::RestoreWriteAccess(std::uint64_t offset) {
  const std::uint64_t chunk = offset & ~(kChunk - 1);
  if (!InSection(chunk)) throw std::logic_error("GameImageBuilder: no section view there");
  if (!standin::win32::RestoreWriteAccess(reinterpret_cast<void*>(base_ + chunk))) {
    throw std::runtime_error("GameImageBuilder: cannot map the section view again");
  }
  ProtectSection(chunk);
}

void GameImageBuilder::Seal() {
  for (std::uint64_t chunk : sections_) ProtectSection(chunk);
  for (const auto& [page, kind] : pages_) {
    const DWORD protect = SealedProtection(true, kind == Kind::Code, kind == Kind::Data);
    DWORD old = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(base_ + page), kPage, protect, &old)) {
      throw std::runtime_error("GameImageBuilder: cannot protect a page");
    }
    // Globals change while the code under test runs, so data pages stay out of the snapshot.
    if (kind != Kind::Data) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(base_ + page);
      snapshot_[page].assign(p, p + kPage);
    }
  }
  standin::win32::RegisterMainModule(reinterpret_cast<void*>(base_), kSizeOfImage, u"C:\\Game\\Game.exe");
  sealed_ = true;
}

// Gives one image offset per differing byte, in ascending order; before Seal the snapshot is empty
// and so is the result.
std::vector<std::uint64_t> GameImageBuilder::VerifyRestored() const {
  std::vector<std::uint64_t> differing;
  for (const auto& [page, bytes] : snapshot_) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(base_ + page);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (p[i] != bytes[i]) differing.push_back(page + i);
    }
  }
  return differing;
}

}  // namespace hly::test
