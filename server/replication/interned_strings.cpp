/*
 * Numbers strings on first write and turns fields into ids and back through the index bound to the
 * current thread. The codec asks the bound index for an id and falls back to the inline string
 * when there is no index or no room. New strings gather behind a flushed count until a flush
 * packet carries them, so a flush has to go out before packets that use the new ids.
 */
#include "server/replication/interned_strings.hpp"

#include "native/errors.hpp"
#include "server/core/native_string_wire.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/var_int.hpp"

namespace Halyard::Relay {

using Quenby::Native::Container::NetSerializationExtensions;

namespace {

thread_local ServerInternedStringIndex* boundIndex = nullptr;

}  // namespace

ServerInternedStringIndex::ServerInternedStringIndex(std::int32_t capacity, Core::Logger logger)
    : logger_(std::move(logger)), capacity_(capacity) {
  if (capacity < 0) throw ArgumentOutOfRangeException("capacity", "Capacity cannot be negative");
}

void ServerInternedStringIndex::checkThread() const {
  // An index without an owner passes this check on every thread; binding it is what turns the
  // restriction on.
  if (owner_ != std::thread::id() && owner_ != std::this_thread::get_id())
    throw InvalidOperationException("The interned string index can only be used on the thread it is bound to.");
}

bool ServerInternedStringIndex::TryGetIdForWrite(const NativeString256& value, std::uint32_t& id) {
  checkThread();
  // The lookup comes before the capacity test, so a full table still serves its known strings.
  // With capacity 2, "a" and "b" get 0 and 1, while "c" returns false.
  if (const auto it = ids_.find(value); it != ids_.end()) {
    id = it->second;
    return true;
  }
  id = 0;
  if (count() >= capacity_) {
    if (!fullReported_) {
      fullReported_ = true;
      logger_.error(
          "The interned string index is full at {Capacity}; \"{Value}\" and every later new string stay inline. "
          "A field marked [Interned] does not hold a closed set",
          capacity_, value.ToManaged());
    }
    return false;
  }
  // The id is the string's position in strings_, which is how TryResolve finds it; entries must
  // never be removed or reordered.
  const auto newId = static_cast<std::uint32_t>(strings_.size());
  strings_.push_back(value);
  ids_.emplace(value, newId);
  id = newId;
  return true;
}

bool ServerInternedStringIndex::TryResolve(std::uint32_t id, NativeString256& value) const {
  checkThread();
  if (id < strings_.size()) {
    value = strings_[id];
    return true;
  }
  value = NativeString256();
  return false;
}

void ServerInternedStringIndex::ReportUnresolved(std::uint32_t id) {
  checkThread();
  if (reported_.count(id) != 0) return;
  // Clients choose the ids: past the cap, new ones are neither kept nor logged, after one notice.
  if (reported_.size() >= MaxReportedUnresolved) {
    // Reached first by the 257th distinct unknown id, as 256 are already remembered.
    if (!reportedFull_) {
      reportedFull_ = true;
      logger_.warning("More than {Count} unknown interned string ids came from clients; later ones are not reported",
                      MaxReportedUnresolved);
    }
    return;
  }
  reported_.insert(id);
  logger_.warning("Interned string {Id} came from a client but was never given out; read as empty ({Count} known)",
                  id, count());
}

void ServerInternedStringIndex::Write(Core::ByteWriter& writer, std::int32_t from) const {
  checkThread();
  // A start equal to count() is allowed and gives an empty body.
  if (from < 0 || from > count()) throw ArgumentOutOfRangeException("from");
  PutVarUInt(writer, static_cast<std::uint32_t>(from));
  PutVarUInt(writer, static_cast<std::uint32_t>(count() - from));
  for (std::size_t i = static_cast<std::size_t>(from); i < strings_.size(); ++i)
    NetSerializationExtensions::Serialize(strings_[i], writer);
}

bool ServerInternedStringIndex::writeFlush(Core::ByteWriter& writer) {
  checkThread();
  if (flushed_ >= count()) return false;
  writer.put(static_cast<std::uint8_t>(RelayMessageCode::EcsInternedStrings));
  // With five strings and three flushed, this writes 3, 2 and then strings 3 and 4. The count
  // moves only afterwards, since it is the starting point here.
  Write(writer, flushed_);
  flushed_ = count();
  return true;
}

// Leaves the flushed count alone, so strings still pending also go out in the next flush.
void ServerInternedStringIndex::writeFullTable(Core::ByteWriter& writer) const {
  writer.put(static_cast<std::uint8_t>(RelayMessageCode::EcsInternedStrings));
  Write(writer, 0);
}

void ServerInternedStringIndex::setFlushed(std::int32_t flushed) {
  checkThread();
  if (flushed < 0 || flushed > count()) throw ArgumentOutOfRangeException("flushed");
  flushed_ = flushed;
}

// Both old values are saved before the body overwrites them, so bindings nest if destroyed in
// reverse order. A null index leaves the thread unbound meanwhile.
InternedStringIndexBinding::InternedStringIndexBinding(ServerInternedStringIndex* index)
    : index_(index), previous_(boundIndex), previousOwner_(index ? index->owner_ : std::thread::id()) {
  if (index_) index_->owner_ = std::this_thread::get_id();
  boundIndex = index_;
}

InternedStringIndexBinding::~InternedStringIndexBinding() {
  boundIndex = previous_;
  if (index_) index_->owner_ = previousOwner_;
}

ServerInternedStringIndex* InternedStringCodec::current() noexcept { return boundIndex; }

void InternedStringCodec::Write(Core::ByteWriter& writer, const NativeString256& value) {
  std::uint32_t id = 0;
  if (boundIndex != nullptr && boundIndex->TryGetIdForWrite(value, id)) {
    // Shifted by one because 0 announces an inline string: id 0 travels as 1.
    PutVarUInt(writer, id + 1);
    return;
  }
  writer.put<std::uint8_t>(0);
  NetSerializationExtensions::Serialize(value, writer);
}

void InternedStringCodec::Read(Core::ByteReader& reader, NativeString256& value) {
  const std::uint32_t a = GetVarUInt(reader);
  if (a == 0) {
    value = NetSerializationExtensions::Deserialize<NativeString256>(reader);
    return;
  }
  // The number is already consumed, so the reader stands at the next field.
  if (boundIndex == nullptr) {
    value = NativeString256();
    return;
  }
  if (!boundIndex->TryResolve(a - 1, value)) boundIndex->ReportUnresolved(a - 1);
}

}  // namespace Halyard::Relay
