// Type-coded object form of RPC payloads: a u16 length of what follows (0 = null), a type code and
// the type's payload, so a reader needs no schema. Codes are handed out from 255 downward in
// registration order; every side running the same registrations agrees on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"

namespace Halyard::Relay {

class RelayMap;

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Arrays and maps are compared by identity, as reference values: two maps read from the wire are
// never the same key even when their contents are equal.
template <typename T>
constexpr bool comparedByIdentity = IsVector<T>::value || std::is_same_v<T, RelayMap>;

std::size_t hashFloat(double value) noexcept;

}  // namespace detail

// A loosely typed, immutable value: null, or one value of some C++ type. Copies share the value.
// An enumeration is held as its underlying integer (it travels with that integer's code) but still
// names its own type in errors.
class RelayObject {
 public:
  RelayObject() noexcept = default;
  RelayObject(std::nullptr_t) noexcept {}

  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RelayObject> && !std::is_pointer_v<std::decay_t<T>>)
  RelayObject(T&& value) {  // NOLINT: implicit by design, values are wrapped where they are passed
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_enum_v<V>) {
      using U = std::underlying_type_t<V>;
      holder_ = std::make_shared<Held<U>>(static_cast<U>(value), typeid(V));
    } else {
      holder_ = std::make_shared<Held<V>>(std::forward<T>(value), typeid(V));
    }
  }
  RelayObject(const char* text) : RelayObject(std::string(text)) {}
  RelayObject(std::string_view text) : RelayObject(std::string(text)) {}

  bool isNull() const noexcept { return holder_ == nullptr; }
  explicit operator bool() const noexcept { return holder_ != nullptr; }

  // The type the value travels as (an enumeration's underlying type); typeid(void) for null.
  std::type_index type() const noexcept { return holder_ ? holder_->type : std::type_index(typeid(void)); }
  // The value's own type, for messages.
  std::type_index ownType() const noexcept { return holder_ ? holder_->ownType : std::type_index(typeid(void)); }

  template <typename T>
  bool is() const noexcept {
    return holder_ && holder_->type == typeid(T);
  }
  template <typename T>
  const T* tryGet() const noexcept {
    return is<T>() ? &static_cast<const Held<T>*>(holder_.get())->value : nullptr;
  }
  // Raises InvalidOperationException when the value is null or of another type.
  template <typename T>
  const T& get() const {
    if (const T* p = tryGet<T>()) return *p;
    throwCast(typeid(T));
  }

  // Same type and equal value (identity for arrays and maps); null equals null.
  friend bool operator==(const RelayObject& a, const RelayObject& b) noexcept {
    if (a.holder_ == b.holder_) return true;
    if (!a.holder_ || !b.holder_ || a.holder_->type != b.holder_->type) return false;
    return a.holder_->equals(*b.holder_);
  }
  std::size_t GetHashCode() const noexcept { return holder_ ? holder_->hash() : 0; }

 private:
  struct Holder {
    Holder(std::type_index t, std::type_index own) : type(t), ownType(own) {}
    virtual ~Holder() = default;
    virtual bool equals(const Holder& other) const noexcept = 0;
    virtual std::size_t hash() const noexcept = 0;
    std::type_index type;
    std::type_index ownType;
  };

  template <typename T>
  struct Held final : Holder {
    template <typename A>
    Held(A&& v, std::type_index own) : Holder(typeid(T), own), value(std::forward<A>(v)) {}

    bool equals(const Holder& other) const noexcept override {
      if constexpr (detail::comparedByIdentity<T> || !std::equality_comparable<T>) {
        return this == &other;
      } else if constexpr (std::is_floating_point_v<T>) {
        const T o = static_cast<const Held&>(other).value;
        return value == o || (value != value && o != o);  // NaN keys find themselves
      } else {
        return value == static_cast<const Held&>(other).value;
      }
    }
    std::size_t hash() const noexcept override {
      if constexpr (std::is_floating_point_v<T>) {
        return detail::hashFloat(value);
      } else if constexpr (!detail::comparedByIdentity<T> && requires(const T& v) { std::hash<T>{}(v); }) {
        return std::hash<T>{}(value);
      } else if constexpr (!detail::comparedByIdentity<T> && requires(const T& v) { v.GetHashCode(); }) {
        return static_cast<std::size_t>(value.GetHashCode());
      } else if constexpr (!detail::comparedByIdentity<T> && std::equality_comparable<T>) {
        return 0;  // equal values must hash alike; this type offers nothing better
      } else {
        return std::hash<const void*>{}(this);
      }
    }
    T value;
  };

  [[noreturn]] void throwCast(const std::type_info& wanted) const;

  std::shared_ptr<const Holder> holder_;
};

struct RelayObjectHash {
  std::size_t operator()(const RelayObject& o) const noexcept { return o.GetHashCode(); }
};

// Map from object to object that keeps insertion order, so it writes the same bytes every time.
class RelayMap {
 public:
  using Entry = std::pair<RelayObject, RelayObject>;

  // Refuses a null key (ArgumentNullException "key") and a key already present (ArgumentException).
  void Add(RelayObject key, RelayObject value);
  const RelayObject* find(const RelayObject& key) const;
  bool contains(const RelayObject& key) const { return find(key) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<RelayObject, std::size_t, RelayObjectHash> index_;
};

class RelaySerializer;

// Writes the payload only (no length, no code).
using SerializeMethod = std::function<void(Core::ByteWriter&, const RelayObject&)>;
// Reads the payload that the matching SerializeMethod wrote.
using DeserializeMethod = std::function<RelayObject(Core::ByteReader&)>;

class IRelaySerializerRegistration {
 public:
  virtual ~IRelaySerializerRegistration() = default;
  virtual void Register(RelaySerializer& serializer) = 0;
};

class IRelaySerializer {
 public:
  virtual ~IRelaySerializer() = default;
  virtual void SerializeObject(Core::ByteWriter& writer, const RelayObject& value) const = 0;
  virtual RelayObject DeserializeObject(Core::ByteReader& reader) const = 0;
};

// Registrations run in the constructor only; afterwards the serializer is read-only and may be used
// from any number of threads at once, each with its own writer or reader.
class RelaySerializer final : public IRelaySerializer {
 public:
  static constexpr std::size_t MaxObjectBytes = 0xFFFF;
  // Maps nest objects; deeper input is refused so a hostile payload cannot exhaust the stack.
  static constexpr int MaxNesting = 64;

  explicit RelaySerializer(std::span<IRelaySerializerRegistration* const> registrations);
  RelaySerializer(std::initializer_list<IRelaySerializerRegistration*> registrations)
      : RelaySerializer(std::span<IRelaySerializerRegistration* const>(registrations.begin(), registrations.size())) {}

  // Takes the next code (255, 254, ...). Refuses a type registered twice, more than 256 types, and
  // registration after construction.
  std::uint8_t RegisterType(std::type_index type, SerializeMethod serialize, DeserializeMethod deserialize);

  template <typename T>
  std::uint8_t RegisterType(std::function<void(Core::ByteWriter&, const T&)> serialize,
                            std::function<T(Core::ByteReader&)> deserialize) {
    return RegisterType(
        typeid(T),
        [s = std::move(serialize)](Core::ByteWriter& w, const RelayObject& o) { s(w, o.get<T>()); },
        [d = std::move(deserialize)](Core::ByteReader& r) { return RelayObject(d(r)); });
  }

  // Writes the object form. A refused value (unregistered type, too long) leaves the writer as it
  // was: nothing partial is ever emitted.
  void SerializeObject(Core::ByteWriter& writer, const RelayObject& value) const override;
  // Null for the null form. Unknown codes raise ArgumentException; short or malformed payloads the
  // reader's InvalidDataException.
  RelayObject DeserializeObject(Core::ByteReader& reader) const override;

  // The code of a registered type; raises ArgumentException when it has none.
  std::uint8_t codeOf(std::type_index type) const;

 private:
  struct TypeEntry {
    SerializeMethod serialize;
    DeserializeMethod deserialize;
    std::uint8_t code;
  };
  struct CodeEntry {
    std::type_index type = typeid(void);
    const TypeEntry* entry = nullptr;
  };

  void writeObject(Core::ByteWriter& writer, const RelayObject& value) const;

  std::unordered_map<std::type_index, TypeEntry> types_;
  CodeEntry codes_[256];
  int registered_ = 0;
  std::uint8_t nextCode_ = 255;
  bool sealed_ = false;
};

// The 25 built-in types, codes 255 (map) down to 231 (array of strings).
class DefaultRelaySerializerRegistration final : public IRelaySerializerRegistration {
 public:
  void Register(RelaySerializer& serializer) override;
};

// Name of a type as errors print it.
std::string relayTypeName(std::type_index type);

}  // namespace Halyard::Relay
