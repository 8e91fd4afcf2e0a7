// The fake game image: a sparse 0x9600000-byte reservation (split around any section views) with a PE
// header, machine code placed at the game's offsets, tables and globals; everything unplaced faults.
// Sealed, it is the process's main module.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace hly::test {

enum class ImagePlacement {
  PreferredBase,  // 0x140000000: shared objects lie beyond 2 GB, forcing the near-stub paths
  NearAddress,    // within reach of a given address: CALL rel32 reaches it directly
  Anywhere,       // wherever the system maps it (the default under sanitizers)
};

// Realistic function starts. Each ends in `movabs rax, fn; jmp rax` to a C++ fake.
enum class Prologue {
  HomeSpill,  // spills rcx, rdx, r8, r9 to the home area
  RipLoad,    // mov rax, [rip+d]; lea r10, [rip+d]
  EarlyJcc,   // test rcx, rcx; jz (to a second tail)
  E9Thunk,    // jmp rel32 to the body, padding after it
  CallRel32,  // sub rsp, 28h; call helper; add rsp, 28h
  Tiny,       // xor eax, eax; ret, with the next function right behind
  BackBranch, // a loop after the first bytes branches back into them
};

class GameImageBuilder {
 public:
  static constexpr std::uint64_t kSizeOfImage = 0x9600000;
  static constexpr std::uint64_t kPreferredBase = 0x140000000;
  static constexpr std::uint64_t kSectionSize = 0x10000;  // the allocation granularity

  explicit GameImageBuilder(ImagePlacement placement = DefaultPlacement(), const void* near = nullptr);
  ~GameImageBuilder();
  GameImageBuilder(const GameImageBuilder&) = delete;
  GameImageBuilder& operator=(const GameImageBuilder&) = delete;

  static ImagePlacement DefaultPlacement();

  std::uintptr_t Base() const { return base_; }
  template <typename T = void>
  T* At(std::uint64_t offset) const {
    return reinterpret_cast<T*>(base_ + offset);
  }

  // CallRel32's helper is `xor eax, eax; ret` unless a C++ helper is given.
  void Function(std::uint64_t offset, const void* fn, Prologue prologue = Prologue::HomeSpill,
                const void* helper = nullptr);
  void Code(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
  // sub rsp, 28h; call rel32 (the E8 at callSite); add rsp, 28h; ret
  void FrameFunction(std::uint64_t offset, std::uint64_t callSite, std::uint64_t callee);
  template <typename T>
  T* Global(std::uint64_t offset, const T& value = T{}) {
    Place(offset, &value, sizeof(T), Kind::Data);
    return At<T>(offset);
  }
  // Read-only data.
  void Table(std::uint64_t offset, const void* data, std::size_t size) { Place(offset, data, size, Kind::ReadOnly); }
  // A read-only table of n entries; unlisted slots reach a trap that reports "called unplaced slot N".
  void VTable(std::uint64_t offset, std::size_t n, const std::vector<std::pair<std::size_t, const void*>>& slots);

  // The engine's object-array block (chunk table @0, NumElements @0x14) as a global, and the UE4SS
  // stand-in's object array moved into it (before any object exists). The stand-in's world is reset
  // when the image goes.
  void* ObjectArrayBlock(std::uint64_t offset = 0x9112A70);

  // The 64 KiB holding `offset` becomes a view of a section of its own (see MapSectionView), before
  // anything is placed there: until its write access is dropped it takes every protection change a
  // reserved-and-committed page would. A protection change may not span its edge (two allocations).
  void PlaceInSection(std::uint64_t offset);
  // Drops the write access of the section view holding `offset` (it may hold no Data page): the
  // placed bytes stay and run, no later protection change asking write succeeds. Restoring it gives
  // every page its sealed protection again.
  void DropWriteAccess(std::uint64_t offset);
  void RestoreWriteAccess(std::uint64_t offset);

  // Sets the final protections, registers the main module and snapshots every placed byte.
  void Seal();
  // Offsets of code and read-only bytes that differ from the snapshot.
  std::vector<std::uint64_t> VerifyRestored() const;

 private:
  enum class Kind { Header, Code, ReadOnly, Data };
  void Place(std::uint64_t offset, const void* bytes, std::size_t size, Kind kind);
  std::uint64_t TrapStub(std::size_t slot);
  bool InSection(std::uint64_t page) const { return sections_.count(page & ~(kSectionSize - 1)) != 0; }
  // The reserved stretches between section views, [start, end) offsets.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Reservations() const;
  // Gives the pages of a section view's 64 KiB the protections Seal gives (unplaced: no access).
  void ProtectSection(std::uint64_t chunk);

  std::uintptr_t base_ = 0;
  bool sealed_ = false;
  std::map<std::uint64_t, Kind> pages_;  // page offset -> kind
  std::set<std::uint64_t> sections_;     // offsets of the 64 KiB section views
  std::map<std::uint64_t, std::vector<std::uint8_t>> snapshot_;
  std::uint64_t trapArea_ = 0x9500000;    // where trap stubs for unplaced slots go
  std::map<std::size_t, std::uint64_t> traps_;
  void (*resetObjects_)() = nullptr;  // set when the UE4SS stand-in's object array lives here
};

}  // namespace hly::test
