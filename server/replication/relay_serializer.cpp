/*
 * Turns type-erased values into bytes and back, each as a 16-bit length, a type code and the
 * type's own payload. The constructor runs the registrations, which fill one table by type for
 * writing and one by code for reading, then closes both to further types. A map's functions call
 * back into the serializer for every key and value, so objects nest. Codes follow from
 * registration order, so both ends of a connection must register the same types in the same order.
 */
#include "server/replication/relay_serializer.hpp"

#include <cxxabi.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "native/float_encoding.hpp"
#include "server/replication/network_id.hpp"
#include "server/replication/quantization.hpp"
#include "server/replication/var_int.hpp"

namespace Halyard::Relay {

namespace detail {

// Keys that compare equal must hash alike, yet 0 and -0 differ in their bits and NaN has many bit
// patterns; those cases get one fixed hash each before the bits are used.
std::size_t hashFloat(double value) noexcept {
  if (value == 0) return 0;                      // 0 and -0 are equal keys
  if (value != value) return 0x7FF8000000000000;  // so are all NaNs
  return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(value));
}

}  // namespace detail

std::string relayTypeName(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates its result with malloc, so it is released here once name holds a copy;
  // after a failed call the pointer is null, which free accepts.
  std::free(demangled);
  return name;
}

void RelayObject::throwCast(const std::type_info& wanted) const {
  throw InvalidOperationException("Cannot read a " + (holder_ ? relayTypeName(holder_->ownType) : "null") +
                                  " value as " + relayTypeName(wanted));
}

// Entries stay in the order they were added, while index_ maps each key to its position in
// entries_. A null or repeated key throws and leaves the map as it was.
void RelayMap::Add(RelayObject key, RelayObject value) {
  if (key.isNull()) throw ArgumentNullException("key");
  // The key is copied into the index because the original is moved into entries_ below. The size
  // before the append is the position the new entry will get.
  const auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (!inserted)
    throw ArgumentException("An item with the same key has already been added. Key: " +
                                relayTypeName(key.ownType()),
                            "key");
  try {
    entries_.emplace_back(std::move(key), std::move(value));
  } catch (...) {
    // Without this, a failed append would leave the key pointing at a position that holds no
    // entry, and a later find would read past the end.
    index_.erase(it);
    throw;
  }
}

const RelayObject* RelayMap::find(const RelayObject& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

namespace {

// Depth of nested objects being read on this thread.
thread_local int readDepth = 0;

// Holds one level of nesting for the duration of a DeserializeObject call. Maps read their
// contents recursively, so without a limit the input would decide how deep the stack grows.
struct DepthGuard {
  DepthGuard() {
    if (++readDepth > RelaySerializer::MaxNesting) {
      // A constructor that throws gets no destructor call, so the level is given back by hand;
      // otherwise the thread's count would stay too high for later reads.
      --readDepth;
      throw InvalidDataException("Relay objects nest more than " + std::to_string(RelaySerializer::MaxNesting) +
                                 " levels deep");
    }
  }
  ~DepthGuard() { --readDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Guards the casts to a 16-bit count: 65535 elements pass, while 65536 would be written as 0 with
// all the elements still following.
void checkCount(std::size_t count) {
  if (count > std::numeric_limits<std::uint16_t>::max())
    throw ArgumentException("Array is too long to be written.", "value");
}

// A transport string; the u16 count holds the byte length + 1, so 65535 bytes and more overflow.
void putRelayString(Core::ByteWriter& w, const std::string& s) {
  if (s.size() >= std::numeric_limits<std::uint16_t>::max())
    throw OverflowException("Arithmetic operation resulted in an overflow.");
  w.putString(s);
}

template <typename T>
void registerScalar(RelaySerializer& s) {
  s.RegisterType<T>([](Core::ByteWriter& w, const T& v) { w.put<T>(v); },
                    [](Core::ByteReader& r) { return r.get<T>(); });
}

template <typename T>
void registerArray(RelaySerializer& s) {
  s.RegisterType<std::vector<T>>(
      [](Core::ByteWriter& w, const std::vector<T>& v) { w.putArray<T>(std::span<const T>(v)); },
      [](Core::ByteReader& r) { return r.getArray<T>(); });
}

}  // namespace

RelaySerializer::RelaySerializer(std::span<IRelaySerializerRegistration* const> registrations) {
  for (IRelaySerializerRegistration* registration : registrations) {
    if (registration == nullptr) throw ArgumentNullException("registrations");
    registration->Register(*this);
  }
  // Set last, because the registrations above go through RegisterType, which refuses every call
  // once this is true.
  sealed_ = true;
}

// Codes count down from 255, so the second type gets 254 and the 256th gets 0. All checks come
// before the first change, so a refused type uses up no code.
std::uint8_t RelaySerializer::RegisterType(std::type_index type, SerializeMethod serialize,
                                           DeserializeMethod deserialize) {
  if (sealed_) throw InvalidOperationException("Types are registered only while the relay serializer is built");
  if (types_.contains(type)) throw ArgumentException("Type " + relayTypeName(type) + " is already registered");
  // One byte holds the code: a 257th type would take code 255 again and shadow the first.
  if (registered_ == 256) throw InvalidOperationException("Cannot register more than 256 relay types");
  if (!serialize) throw ArgumentNullException("serialize");
  if (!deserialize) throw ArgumentNullException("deserialize");
  const std::uint8_t code = nextCode_--;
  const auto it = types_.emplace(type, TypeEntry{std::move(serialize), std::move(deserialize), code}).first;
  // Keeps the address of the entry inside types_, so that container must not move its elements as
  // it grows.
  codes_[code] = CodeEntry{type, &it->second};
  ++registered_;
  return code;
}

std::uint8_t RelaySerializer::codeOf(std::type_index type) const {
  const auto it = types_.find(type);
  if (it == types_.end()) throw ArgumentException("Type " + relayTypeName(type) + " is not registered");
  return it->second.code;
}

// Either the whole object is appended or the buffer returns to its earlier size. Nested calls undo
// their own part first, then the outermost call removes the rest, and what the caller had written
// before stays.
void RelaySerializer::SerializeObject(Core::ByteWriter& writer, const RelayObject& value) const {
  const std::size_t start = writer.size();
  try {
    writeObject(writer, value);
  } catch (...) {
    writer.buffer().resize(start);  // shrinking never allocates
    throw;
  }
}

void RelaySerializer::writeObject(Core::ByteWriter& writer, const RelayObject& value) const {
  if (value.isNull()) {
    writer.put<std::uint16_t>(0);
    return;
  }
  const auto it = types_.find(value.type());
  if (it == types_.end()) throw ArgumentException("Type " + relayTypeName(value.ownType()) + " is not registered");
  // The length is unknown until the payload is written, so a zero holds its place. A position is
  // kept rather than a pointer because the buffer may move while it grows.
  const std::size_t lengthAt = writer.size();
  writer.put<std::uint16_t>(0);
  writer.put<std::uint8_t>(it->second.code);
  it->second.serialize(writer, value);
  // Counts the code byte and the payload but not the two length bytes: a 32-bit integer gives 1 +
  // 4 = 5 and takes 7 bytes in all. A real object thus has a length of at least 1, which leaves 0
  // free to mean null.
  const std::size_t length = writer.size() - lengthAt - 2;
  // The u16 length would silently truncate; refuse instead of emitting a wrong length.
  if (length > MaxObjectBytes)
    throw ArgumentException("An object of " + std::to_string(length) + " bytes exceeds the " +
                                std::to_string(MaxObjectBytes) + " bytes its length can hold",
                            "value");
  writer.putAt<std::uint16_t>(lengthAt, static_cast<std::uint16_t>(length));
}

RelayObject RelaySerializer::DeserializeObject(Core::ByteReader& reader) const {
  const DepthGuard depth;
  const auto length = reader.get<std::uint16_t>();
  // A null has no code byte, so reading stops here and the reader stands at the next object.
  if (length == 0) return {};
  const auto code = reader.get<std::uint8_t>();
  const CodeEntry& entry = codes_[code];
  // A slot without an entry is a code that no registered type took.
  if (entry.entry == nullptr) throw ArgumentException("Type code " + std::to_string(code) + " is not registered");
  return entry.entry->deserialize(reader);
}

// The order of these calls is part of the wire format, since each takes the next lower code. When
// this registration runs first, RelayMap is 255, PlayerId 254 and the unsigned byte 253. Inserting
// or moving a line shifts the code of every type after it.
void DefaultRelaySerializerRegistration::Register(RelaySerializer& s) {
  s.RegisterType<RelayMap>(
      [&s](Core::ByteWriter& w, const RelayMap& map) {
        checkCount(map.size());
        w.put<std::uint16_t>(static_cast<std::uint16_t>(map.size()));
        for (const auto& [key, value] : map) {
          s.SerializeObject(w, key);
          s.SerializeObject(w, value);
        }
      },
      [&s](Core::ByteReader& r) {
        RelayMap map;
        const auto count = r.get<std::uint16_t>();
        for (std::uint16_t i = 0; i < count; ++i) {
          // Key and value are read in separate statements because the order in which call
          // arguments are evaluated is not fixed.
          RelayObject key = s.DeserializeObject(r);
          RelayObject value = s.DeserializeObject(r);
          // Add rejects null and repeated keys, so input containing either fails the whole read.
          map.Add(std::move(key), std::move(value));
        }
        return map;
      });
  s.RegisterType<PlayerId>([](Core::ByteWriter& w, const PlayerId& p) { PutPlayerId(w, p); },
                           [](Core::ByteReader& r) { return GetPlayerId(r); });
  registerScalar<std::uint8_t>(s);
  registerScalar<std::int16_t>(s);
  registerScalar<std::uint16_t>(s);
  registerScalar<std::int32_t>(s);
  registerScalar<std::int64_t>(s);
  registerScalar<float>(s);
  registerScalar<double>(s);
  s.RegisterType<std::string>([](Core::ByteWriter& w, const std::string& v) { putRelayString(w, v); },
                              [](Core::ByteReader& r) { return r.getString(); });
  s.RegisterType<bool>([](Core::ByteWriter& w, const bool& v) { w.put<std::uint8_t>(v ? 1 : 0); },
                       [](Core::ByteReader& r) { return r.get<std::uint8_t>() == 1; });
  registerArray<std::uint8_t>(s);
  registerArray<std::int32_t>(s);
  s.RegisterType<Vector3>([](Core::ByteWriter& w, const Vector3& v) { Serialize(v, w); },
                          [](Core::ByteReader& r) {
                            Vector3 v;
                            Deserialize(v, r);
                            return v;
                          });
  // Written field by field, as the shared raw-vector functions cover only three and four
  // components.
  s.RegisterType<Vector2>(
      [](Core::ByteWriter& w, const Vector2& v) {
        w.put(v.x);
        w.put(v.y);
      },
      [](Core::ByteReader& r) {
        Vector2 v;
        v.x = r.get<float>();
        v.y = r.get<float>();
        return v;
      });
  s.RegisterType<Vector4>([](Core::ByteWriter& w, const Vector4& v) { Serialize(v, w); },
                          [](Core::ByteReader& r) {
                            Vector4 v;
                            Deserialize(v, r);
                            return v;
                          });
  // std::vector<bool> packs its elements and has no contiguous bools for registerArray to span, so
  // each one is written as its own byte after the count.
  s.RegisterType<std::vector<bool>>(
      [](Core::ByteWriter& w, const std::vector<bool>& v) {
        checkCount(v.size());
        w.put<std::uint16_t>(static_cast<std::uint16_t>(v.size()));
        for (bool b : v) w.put<std::uint8_t>(b ? 1 : 0);
      },
      [](Core::ByteReader& r) {
        const auto count = r.get<std::uint16_t>();
        const auto bytes = r.getBytes(count);
        std::vector<bool> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = bytes[i] == 1;
        return v;
      });
  registerArray<std::int16_t>(s);
  registerArray<std::uint16_t>(s);
  registerArray<std::uint32_t>(s);
  registerArray<std::int64_t>(s);
  registerArray<std::uint64_t>(s);
  registerArray<float>(s);
  registerArray<double>(s);
  s.RegisterType<std::vector<std::string>>(
      [](Core::ByteWriter& w, const std::vector<std::string>& v) {
        checkCount(v.size());
        w.put<std::uint16_t>(static_cast<std::uint16_t>(v.size()));
        // Each string has its own length limit besides the limit on the count; one that is too
        // long throws, and SerializeObject removes the strings already written.
        for (const auto& text : v) putRelayString(w, text);
      },
      [](Core::ByteReader& r) { return r.getStringArray(); });
}

}  // namespace Halyard::Relay
