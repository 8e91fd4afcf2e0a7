// The process-wide allocation tracker: one 48-byte native block holding two native lists, whose
// address start-up hands to the managed client. This side only creates and frees the lists; the
// records in them belong to the managed side.
#pragma once

#include <cstdint>

#include "native/allocator.hpp"

namespace Quenby::Native::LowLevel {

class NativeTracker {
 public:
  // Record layouts of the two lists; their fields are the managed side's business.
  struct RecordA {
    std::uint8_t Bytes[12];
  };
  struct RecordB {
    std::uint8_t Bytes[4];
  };
  static constexpr std::int32_t InitialCapacity = 1024;
  static constexpr std::size_t BlockSize = 48;

  static NativeTracker Instance;

  constexpr NativeTracker() noexcept = default;

  // Builds the block: at 0 a list of RecordA, at 24 a list of RecordB, both of the kind with room
  // for 1024 records. A second Init raises "Tracker already initialized" and keeps the block.
  void Init(AllocatorKind kind);
  // Frees the lists and the block and returns to the state at load; without a block it does nothing.
  void Dispose();
  void* GetBlock() const noexcept { return block_; }

 private:
  void* block_ = nullptr;
  AllocatorKind kind_ = AllocatorKind::Invalid;
  bool initialised_ = false;
};

}  // namespace Quenby::Native::LowLevel
