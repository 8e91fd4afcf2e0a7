/*
 * Builds and frees one native block that holds two lists side by side, and keeps its address in a
 * single global object. Dispose frees only what an earlier Init built, and after it Init may run
 * again.
 */
#include "native/native_tracker.hpp"

#include <new>

#include "native/build_seams.hpp"
#include "native/native_list.hpp"

namespace Quenby::Native::LowLevel {
namespace {

using Container::NativeList;
using ListA = NativeList<NativeTracker::RecordA>;
using ListB = NativeList<NativeTracker::RecordB>;

static_assert(sizeof(NativeTracker::RecordA) == 12 && sizeof(NativeTracker::RecordB) == 4);
static_assert(sizeof(ListA) + sizeof(ListB) == NativeTracker::BlockSize);

ListA* listA(void* block) { return static_cast<ListA*>(block); }
ListB* listB(void* block) { return reinterpret_cast<ListB*>(static_cast<unsigned char*>(block) + 24); }

}  // namespace

constinit NativeTracker NativeTracker::Instance;

void NativeTracker::Init(AllocatorKind kind) {
  if (initialised_) Container::detail::throwTrackerAlreadyInitialised();
  void* block = Container::detail::blockAlloc(BlockSize, kind);
  if (block == nullptr) throw std::bad_alloc();
  try {
    new (listA(block)) ListA(InitialCapacity, kind);
    try {
      new (listB(block)) ListB(InitialCapacity, kind);
    } catch (...) {
      // The first list is already built here, so it is disposed before the rethrow; the outer
      // handler then frees the block.
      listA(block)->Dispose();
      throw;
    }
  } catch (...) {
    Container::detail::blockFree(block, kind);
    throw;
  }
  // The fields are set last, so an Init that throws leaves the tracker as it was.
  block_ = block;
  kind_ = kind;
  initialised_ = true;
}

void NativeTracker::Dispose() {
  if (block_ == nullptr) return;
  listA(block_)->Dispose();
  listB(block_)->Dispose();
  Container::detail::blockFree(block_, kind_);
  block_ = nullptr;
  kind_ = AllocatorKind::Invalid;
  initialised_ = false;
}

}  // namespace Quenby::Native::LowLevel
