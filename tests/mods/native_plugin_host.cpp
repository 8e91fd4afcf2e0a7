/*
 * Runs a test's script behind two native entry points and backs mod components with byte heaps
 * from a static pool. NativeHeaps::Info stores function addresses in a component's descriptor; the
 * allocator among them takes the next pool slot and fills a block with a handle and that slot's
 * own functions. The component functions later find the heap from the handle through At. The
 * script, pool, counter, overrides and read log are function-local statics shared by the whole
 * process, so a test that counts on fresh handles or an empty log calls Reset first.
 */
#include "tests/mods/native_plugin_host.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace Halyard::Relay::Server::Mods::Testing {

NativeHostScript& CurrentScript() {
  static NativeHostScript script;
  return script;
}

namespace {
void aotEntry(Sdk::AotInitParams params) {
  auto& script = CurrentScript();
  ++script.aotCalls;
  // A script may leave this unset: calling an empty std::function would throw, and the call has
  // been counted by then either way.
  if (script.aot) script.aot(params);
}
Sdk::ModPointers mainEntry(Sdk::HostInitParams params) {
  auto& script = CurrentScript();
  ++script.mainCalls;
  return script.main ? script.main(params) : Sdk::ModPointers{};
}
}  // namespace

void NativePluginHostProxy::InvokeStatic(MethodProxyHandle method, const void* arg, void* result,
                                         Runtime::StaticInvoker invoker) {
  // GetMethod hands out 1 for "InitializeAotManaged" and 2 for other names, so a handle other than
  // 1 runs mainEntry. The cast drops the signature, and the invoker has to call through the
  // matching one.
  const void* fn = method.Value == 1 ? reinterpret_cast<const void*>(&aotEntry) : reinterpret_cast<const void*>(&mainEntry);
  invoker(fn, arg, result);
}

}  // namespace Halyard::Relay::Server::Mods::Testing

namespace Halyard::Relay::Server::Mods::Testing {

namespace {

std::array<NativeHeaps::Heap, NativeHeaps::kCapacity>& pool() {
  static std::array<NativeHeaps::Heap, NativeHeaps::kCapacity> heaps;
  return heaps;
}
int& used() {
  static int n = 0;
  return n;
}

// The pool index is a template argument, so a bare function address is enough to pick the heap.
template <int I>
struct HeapFunctions {
  static NativeHeaps::Heap& heap() { return pool()[I]; }
  static std::int32_t getCount() { return heap().rows(); }
  static void resize(std::int32_t capacity, std::int32_t copy) {
    auto& h = heap();
    std::vector<std::uint8_t> data(static_cast<std::size_t>(capacity * h.stride));
    // The new buffer starts zeroed and takes no more than fits: with stride 4, capacity 2 and copy
    // 3 it receives min(8, 12) = 8 bytes. Only the target size limits the copy, so copy must not
    // exceed the old row count.
    std::copy_n(h.data.begin(), std::min<std::size_t>(data.size(), static_cast<std::size_t>(copy * h.stride)), data.begin());
    h.data = std::move(data);
    // The flags are resized in place: rows below the new capacity keep theirs whatever copy says,
    // and added rows start at 0.
    h.dirty.resize(static_cast<std::size_t>(capacity));
    h.changedFromApi.resize(static_cast<std::size_t>(capacity));
  }
  static void move(std::int32_t from, std::int32_t to) {
    auto& h = heap();
    std::copy_n(h.data.begin() + from * h.stride, h.stride, h.data.begin() + to * h.stride);
    // The flags travel with the value, so a dirty row is still dirty at its new place. The source
    // row keeps its bytes and flags.
    h.dirty[static_cast<std::size_t>(to)] = h.dirty[static_cast<std::size_t>(from)];
    h.changedFromApi[static_cast<std::size_t>(to)] = h.changedFromApi[static_cast<std::size_t>(from)];
  }
  static void copyTo(std::int32_t source, std::intptr_t targetSelf, std::int32_t target) {
    auto& h = heap();
    auto& other = NativeHeaps::At(reinterpret_cast<void*>(targetSelf));
    // The length comes from this heap and the target offset from the other, so both must have the
    // same stride for the row to land whole.
    std::copy_n(h.data.begin() + source * h.stride, h.stride, other.data.begin() + target * other.stride);
    other.dirty[static_cast<std::size_t>(target)] = h.dirty[static_cast<std::size_t>(source)];
    other.changedFromApi[static_cast<std::size_t>(target)] = h.changedFromApi[static_cast<std::size_t>(source)];
  }
  static void setDefault(std::int32_t row) {
    auto& h = heap();
    std::fill_n(h.data.begin() + row * h.stride, h.stride, 0);
    // Clearing the flag means a value set earlier but not yet written out is no longer offered by
    // writeDelta.
    h.dirty[static_cast<std::size_t>(row)] = 0;
    h.changedFromApi[static_cast<std::size_t>(row)] = 0;
  }
  static void clearRange(std::int32_t, std::int32_t) {}
};

using AllocBlock = std::uint64_t*;
template <int... I>
void fillBlock(int index, AllocBlock block, std::integer_sequence<int, I...>) {
  ((I == index ? (block[2] = reinterpret_cast<std::uint64_t>(&HeapFunctions<I>::getCount),
                  block[3] = reinterpret_cast<std::uint64_t>(&HeapFunctions<I>::resize),
                  block[4] = reinterpret_cast<std::uint64_t>(&HeapFunctions<I>::move),
                  block[5] = reinterpret_cast<std::uint64_t>(&HeapFunctions<I>::copyTo),
                  block[6] = reinterpret_cast<std::uint64_t>(&HeapFunctions<I>::setDefault),
                  block[7] = reinterpret_cast<std::uint64_t>(&HeapFunctions<I>::clearRange), 0)
                : 0),
   ...);
}

// Handles are 1 + the pool index, so no heap has the handle 0.
template <std::int32_t Stride>
void allocHeap(std::int32_t capacity, std::uint64_t* block) {
  // Slots are taken in order and come back only through Reset, so the 129th allocation since then
  // has index 128 and aborts.
  const int index = used()++;
  if (index >= NativeHeaps::kCapacity) std::abort();
  auto& h = pool()[static_cast<std::size_t>(index)];
  // Reset only rewinds the counter, so the slot may still hold an earlier heap's bytes and flags.
  h = NativeHeaps::Heap{};
  h.stride = Stride;
  h.data.assign(static_cast<std::size_t>(capacity * Stride), 0);
  h.dirty.assign(static_cast<std::size_t>(capacity), 0);
  h.changedFromApi.assign(static_cast<std::size_t>(capacity), 0);
  block[0] = static_cast<std::uint64_t>(index + 1);
  block[1] = 0;
  fillBlock(index, block, std::make_integer_sequence<int, NativeHeaps::kCapacity>{});
}

// A count of 0 or more is reported as it stands, which lets a test claim a consumed size that
// differs from the bytes copied.
std::int32_t readCount(NativeHeaps::Heap& h) { return NativeHeaps::ReadCount() < 0 ? h.stride : NativeHeaps::ReadCount(); }

std::int32_t writeSnapshot(void* self, std::int32_t row, std::uint8_t* buffer, std::int32_t size) {
  if (NativeHeaps::SnapshotWrite()) return NativeHeaps::SnapshotWrite()(self, row, buffer, size);
  auto& h = NativeHeaps::At(self);
  if (size < h.stride) return 0;
  std::copy_n(h.data.begin() + row * h.stride, h.stride, buffer);
  return h.stride;
}
std::int32_t readSnapshot(void* self, std::int32_t row, std::uint8_t* buffer, std::int32_t size) {
  auto& h = NativeHeaps::At(self);
  // Logged before the checks, so a read with a negative row or a short buffer still shows up in
  // Reads although it stores nothing.
  NativeHeaps::Reads().emplace_back(self, row, size);
  if (row >= 0 && size >= h.stride) std::copy_n(buffer, h.stride, h.data.begin() + row * h.stride);
  return readCount(h);
}
std::int32_t writeDelta(void* self, std::int32_t row, std::uint8_t* buffer, std::int32_t size) {
  // The override answers before the heap is looked at, so the row's dirty flag stays as it was.
  if (NativeHeaps::Delta()) return NativeHeaps::Delta()(self, row, buffer, size);
  auto& h = NativeHeaps::At(self);
  if (!h.dirty[static_cast<std::size_t>(row)] || size < h.stride) return 0;
  // Cleared only after the size check: a call with too small a buffer returns 0 and leaves the row
  // dirty for the next one.
  h.dirty[static_cast<std::size_t>(row)] = 0;
  std::copy_n(h.data.begin() + row * h.stride, h.stride, buffer);
  return h.stride;
}
std::int32_t readDelta(void* self, std::int32_t row, std::uint8_t* buffer, std::int32_t size, std::uint8_t, std::int32_t,
                       std::uint32_t, std::uint32_t, std::uint8_t) {
  auto& h = NativeHeaps::At(self);
  NativeHeaps::Reads().emplace_back(self, row, size);
  // Neither flag is touched here, so a received value is not offered again by writeDelta.
  if (row >= 0 && size >= h.stride) std::copy_n(buffer, h.stride, h.data.begin() + row * h.stride);
  return readCount(h);
}
// A drain (no heap: an entry the sender may not write) consumes one value, as a managed type does.
template <std::int32_t Stride>
std::int32_t readDeltaOf(void* self, std::int32_t row, std::uint8_t* buffer, std::int32_t size, std::uint8_t isServer,
                         std::int32_t entity, std::uint32_t now, std::uint32_t observed, std::uint8_t tracking) {
  if (self) return readDelta(self, row, buffer, size, isServer, entity, now, observed, tracking);
  NativeHeaps::Reads().emplace_back(self, row, size);
  // With no heap to ask, the stride comes from the template argument: the 4-byte version reports 4
  // while ReadCount is -1.
  return NativeHeaps::ReadCount() < 0 ? Stride : NativeHeaps::ReadCount();
}
template <std::int32_t Stride>
std::int32_t readSnapshotOf(void* self, std::int32_t row, std::uint8_t* buffer, std::int32_t size) {
  if (self) return readSnapshot(self, row, buffer, size);
  NativeHeaps::Reads().emplace_back(self, row, size);
  return NativeHeaps::ReadCount() < 0 ? Stride : NativeHeaps::ReadCount();
}
template <std::int32_t Stride>
void setNetworked(Ecs::ModComponentInfo& info) {
  // Replaces the plain readers that Info has just stored, because only these versions accept a
  // null self.
  info.words[3] = reinterpret_cast<std::uint64_t>(&readSnapshotOf<Stride>);
  info.words[5] = reinterpret_cast<std::uint64_t>(&readDeltaOf<Stride>);
}

std::uint8_t changedFromApi(void* self, std::int32_t row) {
  return NativeHeaps::At(self).changedFromApi[static_cast<std::size_t>(row)];
}

}  // namespace

NativeHeaps::Heap& NativeHeaps::At(void* self) {
  // Undoes the + 1 of allocHeap: handle 1 is slot 0. A null self would fall outside the pool, so
  // it must be caught before this call.
  return pool()[static_cast<std::size_t>(reinterpret_cast<std::intptr_t>(self) - 1)];
}
std::int32_t NativeHeaps::Count() { return used(); }
void NativeHeaps::Reset() {
  // The heaps themselves are not cleared, and a handle from before the reset will name whichever
  // heap takes that slot next.
  used() = 0;
  Delta() = nullptr;
  SnapshotWrite() = nullptr;
  Reads().clear();
  ReadCount() = -1;
}
std::function<std::int32_t(void*, std::int32_t, std::uint8_t*, std::int32_t)>& NativeHeaps::Delta() {
  static std::function<std::int32_t(void*, std::int32_t, std::uint8_t*, std::int32_t)> delta;
  return delta;
}
std::function<std::int32_t(void*, std::int32_t, std::uint8_t*, std::int32_t)>& NativeHeaps::SnapshotWrite() {
  static std::function<std::int32_t(void*, std::int32_t, std::uint8_t*, std::int32_t)> write;
  return write;
}
std::vector<std::tuple<void*, std::int32_t, std::int32_t>>& NativeHeaps::Reads() {
  static std::vector<std::tuple<void*, std::int32_t, std::int32_t>> reads;
  return reads;
}
std::int32_t& NativeHeaps::ReadCount() {
  static std::int32_t count = -1;
  return count;
}

Ecs::ModComponentInfo NativeHeaps::Info(std::int32_t stride, bool networked, bool unreliable) {
  Ecs::ModComponentInfo info;
  // The stride sits in the low 32 bits and a 1 in the high 32, so stride 4 gives
  // 0x0000000100000004.
  info.words[0] = static_cast<std::uint32_t>(stride) | (std::uint64_t{1} << 32);
  switch (stride) {
    case 2: info.words[1] = reinterpret_cast<std::uint64_t>(&allocHeap<2>); break;
    case 4: info.words[1] = reinterpret_cast<std::uint64_t>(&allocHeap<4>); break;
    // Only 2, 4 and 8 have an allocator whose row size agrees with words[0], so stride should be
    // one of these.
    default: info.words[1] = reinterpret_cast<std::uint64_t>(&allocHeap<8>); break;
  }
  if (networked) {
    info.words[2] = reinterpret_cast<std::uint64_t>(&writeSnapshot);
    info.words[3] = reinterpret_cast<std::uint64_t>(&readSnapshot);
    info.words[4] = reinterpret_cast<std::uint64_t>(&writeDelta);
    info.words[5] = reinterpret_cast<std::uint64_t>(&readDelta);
    info.words[6] = reinterpret_cast<std::uint64_t>(&changedFromApi);
    switch (stride) {
      case 2: setNetworked<2>(info); break;
      case 4: setNetworked<4>(info); break;
      default: setNetworked<8>(info); break;
    }
  }
  info.words[7] = unreliable ? 1 : 0;
  return info;
}

void NativeHeaps::Set(void* self, std::int32_t row, const std::vector<std::uint8_t>& value, bool fromApi) {
  auto& h = At(self);
  // The length is the heap's stride, not the vector's size, so value must hold at least that many
  // bytes.
  std::copy_n(value.begin(), h.stride, h.data.begin() + row * h.stride);
  h.dirty[static_cast<std::size_t>(row)] = 1;
  h.changedFromApi[static_cast<std::size_t>(row)] = fromApi ? 1 : 0;
}

std::vector<std::uint8_t> NativeHeaps::Get(void* self, std::int32_t row) {
  auto& h = At(self);
  return {h.data.begin() + row * h.stride, h.data.begin() + (row + 1) * h.stride};
}

}  // namespace Halyard::Relay::Server::Mods::Testing
