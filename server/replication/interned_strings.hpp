// Interned strings: fields drawn from a small repeating vocabulary travel as a number instead of
// the 256-byte fixed string. The server numbers each distinct string once (ids 0, 1, 2, ... in
// first-write order, never removed), sends the table to every player before any packet uses a new
// id, and from then on writes only id + 1 as a VarUInt. Ordered reliable delivery is required.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "native/native_string.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/core/logging/logger.hpp"

namespace Halyard::Relay {

using Quenby::Native::Container::NativeString256;

// Marker of a component that holds a field marked [Interned].
struct IInternedComponent {};

// The server's table. It has no lock: it belongs to the thread it is bound to (the relay loop), and
// direct calls from any other thread are refused with InvalidOperationException.
class ServerInternedStringIndex {
 public:
  static constexpr std::int32_t ServerCapacity = 65536;

  // Raises ArgumentOutOfRangeException("capacity") for a negative capacity.
  explicit ServerInternedStringIndex(std::int32_t capacity, Core::Logger logger = {});

  // The string's id, adding it while the table has room. When full, returns false (id 0) and logs
  // the table-full error once; strings that have ids keep them.
  bool TryGetIdForWrite(const NativeString256& value, std::uint32_t& id);
  // The string of an id; an unknown id yields the all-zero string and false.
  bool TryResolve(std::uint32_t id, NativeString256& value) const;
  // Logs, once per id, an id a client used that was never given out.
  void ReportUnresolved(std::uint32_t id);
  // Distinct unknown ids remembered (and logged once each) at most.
  static constexpr std::size_t MaxReportedUnresolved = 256;
  std::size_t reportedUnresolved() const noexcept { return reported_.size(); }

  // EcsInternedStrings body for ids from..count-1: VarUInt from, VarUInt count, then the strings.
  void Write(Core::ByteWriter& writer, std::int32_t from) const;

  // The packet that sends what no player has yet (code 243, body from the flushed count), marking
  // it flushed; false and nothing written when nothing is new.
  bool writeFlush(Core::ByteWriter& writer);
  // The whole table for a player who connects: code 243 and the body from 0.
  void writeFullTable(Core::ByteWriter& writer) const;

  std::int32_t count() const noexcept { return static_cast<std::int32_t>(strings_.size()); }
  std::int32_t capacity() const noexcept { return capacity_; }
  std::int32_t flushed() const noexcept { return flushed_; }
  void setFlushed(std::int32_t flushed);

 private:
  friend class InternedStringIndexBinding;
  void checkThread() const;

  std::unordered_map<NativeString256, std::uint32_t> ids_;
  std::vector<NativeString256> strings_;
  Core::Logger logger_;
  std::unordered_set<std::uint32_t> reported_;
  std::int32_t capacity_;
  std::int32_t flushed_ = 0;
  bool fullReported_ = false;
  bool reportedFull_ = false;
  std::thread::id owner_{};  // none until bound
};

// Binds an index to the calling thread for as long as it lives, and restores the previous binding
// (of this thread, and the index's previous owner) when it ends.
class InternedStringIndexBinding {
 public:
  explicit InternedStringIndexBinding(ServerInternedStringIndex* index);
  ~InternedStringIndexBinding();
  InternedStringIndexBinding(const InternedStringIndexBinding&) = delete;
  InternedStringIndexBinding& operator=(const InternedStringIndexBinding&) = delete;

 private:
  ServerInternedStringIndex* index_;
  ServerInternedStringIndex* previous_;
  std::thread::id previousOwner_;
};

// Wire form of an interned field, through the index bound to the calling thread. A thread without
// one writes every string inline and reads every id as the empty string.
struct InternedStringCodec {
  static void Write(Core::ByteWriter& writer, const NativeString256& value);
  // Malformed integers raise InvalidDataException; a bad inline string the string reader's error.
  static void Read(Core::ByteReader& reader, NativeString256& value);

  static ServerInternedStringIndex* current() noexcept;
};

}  // namespace Halyard::Relay
