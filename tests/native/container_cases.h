// One table of container cases that runs against both builds of the shared containers: the server's
// (tests/native) and the plug-in's (tests/client). Layouts and algorithms are the same; what differs
// is the error type and text, and two rules (Realloc(0), the kind byte after Dispose). Each case
// names the outcome for both builds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/hash_policies.hpp"
#include "native/native_dictionary.hpp"
#include "native/native_list.hpp"
#include "native/native_tracker.hpp"

namespace hly::test::native_cases {

using Quenby::Native::Container::ByteHash;
using Quenby::Native::Container::NativeDictionary;
using Quenby::Native::Container::NativeList;
using Quenby::Native::LowLevel::AllocatorKind;
using Quenby::Native::LowLevel::NativeTracker;
using Quenby::Native::LowLevel::SetInternalCallAllocator;

// "<category>: <text>", the category being the most specific standard base caught.
inline std::string outcomeOf(const std::function<void()>& action) {
  // The order of the handlers decides the category. out_of_range, length_error and
  // invalid_argument all derive from logic_error, so they must be caught before it or they would
  // be reported as plain logic_error. bad_alloc carries no text because the standard leaves its
  // wording to the library. An exception outside these types passes through to the caller.
  try {
    action();
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::length_error& e) {
    return std::string("length_error: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "ok";
}

// A host heap that refuses on request and remembers the sizes it was asked for.
struct RefusingHeap {
  static inline bool refuse = false;
  static inline std::vector<std::int32_t> asked;
  static void* allocate(std::int32_t size) {
    // Recorded before the decision, so refused requests are listed too.
    asked.push_back(size);
    return refuse ? nullptr : ::operator new(static_cast<std::size_t>(size));
  }
  static void release(void* block) { ::operator delete(block); }
  // Both statics are reset because they survive from one case to the next. The caller has to
  // unbind the pair when it is done.
  static void Bind() {
    refuse = false;
    asked.clear();
    SetInternalCallAllocator(&allocate, &release);
  }
};

// The 24 bytes of a list as the other side may have left them.
template <class T>
NativeList<T> RawList(void* data, std::int32_t count, std::int32_t capacity, AllocatorKind kind) {
  NativeList<T> list;
  // Offsets: data pointer at 0, count at 8, capacity at 12, kind byte at 16. Bytes 17 to 23 stay
  // zero.
  unsigned char bytes[24] = {};
  std::memcpy(bytes, &data, 8);
  std::memcpy(bytes + 8, &count, 4);
  std::memcpy(bytes + 12, &capacity, 4);
  bytes[16] = static_cast<unsigned char>(kind);
  // Overwrites the whole header without the constructor's checks, so states it would refuse can be
  // built. The data pointer belongs to the caller, and lists made this way must not be disposed,
  // because their storage did not come from the allocator.
  std::memcpy(static_cast<void*>(&list), bytes, 24);
  return list;
}

// One behaviour and the exact text each build must produce for it. Equal texts in both columns
// mark a rule on which the builds agree.
struct Case {
  const char* name;
  std::function<std::string()> run;  // the observed outcome
  const char* server;
  const char* plugin;
};

// The lambdas capture nothing and build their own containers, so a case does not depend on the
// ones before it. Containers are released by hand with Dispose, after the outcome has been taken.
inline std::vector<Case> Cases() {
  using ByteMap = NativeDictionary<std::uint8_t, float, ByteHash>;
  return {
      {"At past the count",
       [] {
         // Five elements fill indexes 0 to 4, so 5 is the first index past the end.
         NativeList<int> list(5, AllocatorKind::Cpp);
         for (int i = 0; i < 5; ++i) list.Add(i);
         std::string out = outcomeOf([&] { (void)list.At(5); });
         list.Dispose();
         return out;
       },
       "runtime_error: Index 5 out of bounds 0..5", "out_of_range: Index 5 is out of bounds: 0..5"},
      {"negative index reads as a large unsigned one",
       [] {
         // As an unsigned number -1 is 4294967295, which fails the same upper bound check as a too
         // large index, while the message still prints -1. The bound shown is the count, 1, not
         // the capacity, 2.
         NativeList<int> list(2, AllocatorKind::Cpp);
         list.Add(1);
         std::string out = outcomeOf([&] { (void)list.RemoveAt(-1); });
         list.Dispose();
         return out;
       },
       "runtime_error: Index -1 out of bounds 0..1", "out_of_range: Index -1 is out of bounds: 0..1"},
      {"list not created",
       [] {
         // A default-constructed list has no storage; Add must notice this before it writes.
         NativeList<int> list;
         return outcomeOf([&] { list.Add(1); });
       },
       "runtime_error: NativeList is not created", "runtime_error: NativeList is not created"},
      {"count above the capacity, as the other side left it",
       [] {
         // Even reading the count validates the header, so a count of 5 over a capacity of 2 is
         // caught before an element is touched.
         int storage[2] = {};
         NativeList<int> list = RawList<int>(storage, 5, 2, AllocatorKind::Cpp);
         return outcomeOf([&] { (void)list.Count(); });
       },
       "runtime_error: NativeList has invalid count/capacity", "logic_error: NativeList has invalid count/capacity"},
      {"negative initial capacity",
       [] { return outcomeOf([] { NativeList<int> list(-1, AllocatorKind::Cpp); }); },
       "runtime_error: initialCapacity must be non-negative (Parameter 'initialCapacity')",
       "invalid_argument: initialCapacity must be non-negative"},
      {"negative new capacity",
       [] {
         // The refused call leaves the list as it was, so it can still be disposed.
         NativeList<int> list(2, AllocatorKind::Cpp);
         std::string out = outcomeOf([&] { list.Realloc(-1); });
         list.Dispose();
         return out;
       },
       "runtime_error: New capacity must be non-negative (Parameter 'newCapacity')",
       "invalid_argument: newCapacity must be non-negative"},
      {"new capacity below the count",
       [] {
         // Shrinking to 1 would drop the second element, so it is refused rather than truncated.
         NativeList<int> list(2, AllocatorKind::Cpp);
         list.Add(1);
         list.Add(2);
         std::string out = outcomeOf([&] { list.Realloc(1); });
         list.Dispose();
         return out;
       },
       "runtime_error: newCapacity cannot be smaller than count (Parameter 'newCapacity')",
       "length_error: newCapacity cannot be smaller than count"},
      {"count overflow",
       [] {
         // The header claims INT32_MAX elements over a single int. The overflow check has to come
         // before growth and before the write, since both would run far outside `one`.
         int one = 0;
         NativeList<int> list = RawList<int>(&one, INT32_MAX, INT32_MAX, AllocatorKind::Cpp);
         return outcomeOf([&] { list.Add(1); });
       },
       "runtime_error: NativeList count overflow", "length_error: NativeList count overflow"},
      {"Realloc(0) on an empty list",
       [] {
         // The server's list stays created with no room, and Count succeeds; the plug-in's list
         // becomes not created.
         NativeList<int> list(4, AllocatorKind::Cpp);
         list.Realloc(0);
         std::string out = outcomeOf([&] { (void)list.Count(); });
         // Where Realloc(0) has already left the list not created, there is nothing to dispose.
         if (list.IsCreated()) list.Dispose();
         return out;
       },
       "ok", "runtime_error: NativeList is not created"},
      {"kind byte after Dispose",
       [] {
         // The server resets the kind to Invalid (0) on Dispose, while the plug-in keeps Cpp (2).
         NativeList<int> list(1, AllocatorKind::Cpp);
         list.Dispose();
         return std::string("kind ") + std::to_string(static_cast<int>(list.Kind()));
       },
       "kind 0", "kind 2"},
      {"growth from 1073741823 asks for one more, and a refused block keeps the elements",
       [] {
         RefusingHeap::Bind();
         // The refusal is essential: the header claims 1073741823 elements over 4 real bytes, and
         // a granted block would make the list copy far past them.
         RefusingHeap::refuse = true;
         std::uint8_t storage[4] = {7, 8, 9, 10};
         NativeList<std::uint8_t> list = RawList<std::uint8_t>(storage, 1073741823, 1073741823, AllocatorKind::InternalCall);
         std::string out = outcomeOf([&] { list.Add(1); });
         // The elements are one byte wide, so the size asked for equals the new capacity:
         // 1073741823 + 1 = 1073741824. A -1 here would mean the heap was not asked at all.
         out += " asked " + std::to_string(RefusingHeap::asked.empty() ? -1 : RefusingHeap::asked.back());
         // "kept" requires the header to point at the same storage with the same capacity, so a
         // failed growth must not have changed the list halfway.
         out += list.Data() == storage && list.Capacity() == 1073741823 && storage[0] == 7 ? " kept" : " lost";
         SetInternalCallAllocator(nullptr, nullptr);
         return out;
       },
       "bad_alloc asked 1073741824 kept", "bad_alloc asked 1073741824 kept"},
      {"a refused growth block keeps the list's elements",
       [] {
         RefusingHeap::Bind();
         NativeList<int> list(2, AllocatorKind::InternalCall);
         list.Add(4);
         list.Add(5);
         // Set after the first two adds, because the initial block must be granted. Capacity 2 is
         // now full, so the third Add has to grow.
         RefusingHeap::refuse = true;
         std::string out = outcomeOf([&] { list.Add(6); });
         out += " count " + std::to_string(list.Count()) + " [" + std::to_string(list.At(0)) + "," +
                std::to_string(list.At(1)) + "]";
         RefusingHeap::refuse = false;
         // Must come before the pair is unbound, because the block goes back through the host's
         // release function.
         list.Dispose();
         SetInternalCallAllocator(nullptr, nullptr);
         return out;
       },
       "bad_alloc count 2 [4,5]", "bad_alloc count 2 [4,5]"},
      {"dictionary not created",
       [] {
         ByteMap map;
         return outcomeOf([&] { (void)map.TryGetValue(1); });
       },
       "runtime_error: NativeDictionary is not created", "runtime_error: NativeDictionary is not created"},
      {"assigning from a dictionary that is not created",
       [] {
         // The target is valid and the source is not. The server's message says which one is at
         // fault; the plug-in's does not.
         ByteMap map(3, AllocatorKind::Cpp);
         ByteMap source;
         std::string out = outcomeOf([&] { map.Assign(source); });
         map.Dispose();
         return out;
       },
       "runtime_error: Source NativeDictionary is not created", "runtime_error: NativeDictionary is not created"},
      {"bucket count beyond the prime table",
       [] { return outcomeOf([] { (void)ByteMap::Collection::GetNextPrime(1610612742); }); },
       "runtime_error: HashCollection can't get larger than 1610612741",
       "runtime_error: HashCollection can't get larger than 1610612741"},
      {"a second tracker Init keeps the first block",
       [] {
         // A local tracker, so NativeTracker::Instance is left alone.
         NativeTracker tracker;
         tracker.Init(AllocatorKind::Cpp);
         void* first = tracker.GetBlock();
         std::string out = outcomeOf([&] { tracker.Init(AllocatorKind::Cpp); });
         // Compares addresses, so a block replaced before the error was thrown would show up as
         // "replaced".
         out += tracker.GetBlock() == first ? " kept" : " replaced";
         tracker.Dispose();
         return out;
       },
       "runtime_error: Tracker already initialized kept", "runtime_error: Tracker already initialized kept"},
  };
}

// Runs every case; `plugin` picks the build's column.
inline void RunAll(bool plugin) {
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
  // identifies the failing row.
  for (const Case& c : Cases()) {
    EXPECT_EQ(c.run(), plugin ? c.plugin : c.server) << c.name;
  }
}

// Trace mode 2 lists the stack each build captures through its own seam (backtrace() on the
// server, the Win32 layer in the plug-in): numbered frames after the line, at most 32.
inline void ExpectTraceStackListing() {
  using Quenby::Native::LowLevel::NativeAllocate;
  using Quenby::Native::LowLevel::NativeFree;
  using Quenby::Native::LowLevel::SetAllocationTraceMode;
  SetAllocationTraceMode(2);
  ::testing::internal::CaptureStdout();
  void* block = NativeAllocate(8, AllocatorKind::Cpp);
  // Capturing ends before the block is freed, so the text holds the allocation's line and its
  // frames.
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Tracing goes off first, which keeps the following free from printing a listing of its own.
  SetAllocationTraceMode(0);
  NativeFree(block, AllocatorKind::Cpp);
  // Asks for at least two frames, numbered from 00 with lowercase hex addresses, directly after
  // the allocation line.
  EXPECT_TRUE(std::regex_search(out, std::regex("size 8 bytes\n#00 0x[0-9a-f]+\n#01 0x[0-9a-f]+\n"))) << out;
  // Each frame line starts with '#', so counting that character bounds the number of frames.
  EXPECT_LE(std::count(out.begin(), out.end(), '#'), 32) << out;
}

}  // namespace hly::test::native_cases
