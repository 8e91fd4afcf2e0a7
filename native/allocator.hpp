// Allocator kinds and typed pointers of the native memory that the server, the client plug-in and the
// managed client share. A container stores the kind of its blocks next to them, so whichever side
// frees a block uses the heap it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Quenby::Native::LowLevel {

enum class AllocatorKind : std::uint8_t {
  Invalid = 0,
  Marshal = 1,
  Cpp = 2,
  Default = Cpp,
  NativeUnity = 3,
  InternalCall = 4,
};

// Name of a kind ("Invalid" … "InternalCall"), or an empty view for a value without one.
std::string_view allocatorKindText(AllocatorKind kind) noexcept;

// Display name for the plug-in's trace lines: the kind's name, or "Unknown".
std::u16string_view AllocatorKindName(AllocatorKind kind) noexcept;

// The allocator field every native container carries. One byte; containers align it to 8.
struct TrackedAllocator {
  AllocatorKind Kind = AllocatorKind::Invalid;
};
static_assert(sizeof(TrackedAllocator) == 1);

// The pair a host binds for InternalCall blocks.
using MallocInternal = void* (*)(std::int32_t size);
using FreeInternal = void (*)(void* block);

// Replaces the InternalCall pair; set before anything allocates with that kind. Null unbinds.
void SetInternalCallAllocator(MallocInternal malloc, FreeInternal free) noexcept;

// 0 off, 1 one line per operation, 2 the line and a stack listing; other values act as 0.
void SetAllocationTraceMode(std::uint8_t mode) noexcept;

// The containers' allocator. Every block it returns is non-null, a zero-size one included, so an
// empty container still counts as created.
struct Allocator {
  // Marshal and Cpp use the C library heap here. Throws std::bad_alloc when the heap refuses,
  // Halyard::NotSupportedException for NativeUnity, Halyard::InvalidOperationException for
  // InternalCall without a bound pair and for kinds without a heap ("Invalid allocator kind: …").
  static void* Alloc(std::size_t size, AllocatorKind kind);
  // Releases the block with the kind's heap and nulls the address; failures as for Alloc.
  static void Free(void*& address, AllocatorKind kind);
};

// The plug-in's allocation entry points, kept to their own contract: a null result is returned
// rather than thrown, Marshal answers a zero-byte request with a shared placeholder, NativeUnity
// frees nothing, and unknown kinds are std::invalid_argument.
void* NativeAllocate(std::int32_t size, AllocatorKind kind);
void NativeFree(void* block, AllocatorKind kind);

// One address of a T.
template <class T>
struct TypedPtr {
  T* Ptr = nullptr;

  T* operator->() const noexcept { return Ptr; }
  T& operator*() const noexcept { return *Ptr; }
  explicit operator bool() const noexcept { return Ptr != nullptr; }
  friend bool operator==(TypedPtr a, TypedPtr b) noexcept { return a.Ptr == b.Ptr; }
  std::uint32_t GetHashCode() const noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Ptr));
  }
};

// The first of several Ts. The indexer does not check bounds; callers do.
// <Windows.h> defines ZeroMemory as a macro; the member keeps its name in every unit, whatever came first.
#pragma push_macro("ZeroMemory")
#undef ZeroMemory
template <class T>
struct TypedArrayPtr {
  T* Ptr = nullptr;

  T& operator[](std::size_t i) const noexcept { return Ptr[i]; }
  explicit operator bool() const noexcept { return Ptr != nullptr; }
  void ZeroMemory(std::size_t count) const noexcept {
    if (count != 0) std::memset(static_cast<void*>(Ptr), 0, count * sizeof(T));
  }
  friend bool operator==(TypedArrayPtr a, TypedArrayPtr b) noexcept { return a.Ptr == b.Ptr; }
  std::uint32_t GetHashCode() const noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Ptr));
  }
};
#pragma pop_macro("ZeroMemory")

static_assert(sizeof(TypedPtr<int>) == 8 && sizeof(TypedArrayPtr<int>) == 8);

}  // namespace Quenby::Native::LowLevel
