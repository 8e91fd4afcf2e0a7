// Byte writer and reader of the relay's payload forms (the transport's own data writer forms):
// little-endian primitives, strings as a u16 count of UTF-8 length + 1 (0 for empty) followed by the
// bytes, primitive arrays as a u16 element count followed by the raw elements, string arrays as a u16
// count followed by the strings. The reader never reads past its input and never allocates from a
// count the remaining bytes cannot hold; it raises InvalidDataException instead.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "native/errors.hpp"

namespace Halyard::Core {

static_assert(std::endian::native == std::endian::little, "wire encodings assume a little-endian host");

template <typename T>
concept WirePrimitive = std::is_arithmetic_v<T> && !std::is_same_v<T, long double>;

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { data_.reserve(reserve); }

  // Empties the writer and keeps its capacity, so a reused writer does not allocate.
  void reset() noexcept { data_.clear(); }
  void reserve(std::size_t n) { data_.reserve(n); }

  std::size_t size() const noexcept { return data_.size(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_.data(), data_.size()}; }
  std::vector<std::uint8_t>& buffer() noexcept { return data_; }
  std::vector<std::uint8_t> release() noexcept { return std::move(data_); }

  void putBytes(const void* src, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(src);
    data_.insert(data_.end(), p, p + n);
  }
  void putBytes(std::span<const std::uint8_t> src) { putBytes(src.data(), src.size()); }

  template <WirePrimitive T>
  void put(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      data_.push_back(value ? 1 : 0);
    } else if constexpr (sizeof(T) == 1) {
      data_.push_back(static_cast<std::uint8_t>(value));
    } else {
      std::uint8_t raw[sizeof(T)];
      std::memcpy(raw, &value, sizeof(T));
      data_.insert(data_.end(), raw, raw + sizeof(T));
    }
  }

  // Overwrites an already written value, for lengths and counts known only afterwards.
  template <WirePrimitive T>
  void putAt(std::size_t offset, T value) {
    if (offset + sizeof(T) > data_.size()) throw ArgumentOutOfRangeException("offset");
    std::memcpy(data_.data() + offset, &value, sizeof(T));
  }

  // u16 count = UTF-8 length + 1, then the bytes; an empty string is a single 0 count.
  void putString(std::string_view utf8) {
    if (utf8.size() >= std::numeric_limits<std::uint16_t>::max())
      throw ArgumentException("String is too long to be written.", "value");
    if (utf8.empty()) {
      put<std::uint16_t>(0);
      return;
    }
    put<std::uint16_t>(static_cast<std::uint16_t>(utf8.size() + 1));
    putBytes(utf8.data(), utf8.size());
  }

  template <WirePrimitive T>
  void putArray(std::span<const T> values) {
    if (values.size() > std::numeric_limits<std::uint16_t>::max())
      throw ArgumentException("Array is too long to be written.", "value");
    put<std::uint16_t>(static_cast<std::uint16_t>(values.size()));
    for (T v : values) put(v);
  }

  void putStringArray(std::span<const std::string> values) {
    if (values.size() > std::numeric_limits<std::uint16_t>::max())
      throw ArgumentException("Array is too long to be written.", "value");
    put<std::uint16_t>(static_cast<std::uint16_t>(values.size()));
    for (const auto& v : values) putString(v);
  }

 private:
  std::vector<std::uint8_t> data_;
};

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  // A reader only views its bytes: reading a temporary buffer would read freed memory.
  explicit ByteReader(std::vector<std::uint8_t>&&) = delete;
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t size() const noexcept { return data_.size(); }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool atEnd() const noexcept { return pos_ >= data_.size(); }
  std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

  void skip(std::size_t n) {
    require(n);
    pos_ += n;
  }

  std::span<const std::uint8_t> getBytes(std::size_t n) {
    require(n);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  template <WirePrimitive T>
  T get() {
    require(sizeof(T));
    T value;
    if constexpr (std::is_same_v<T, bool>) {
      value = data_[pos_] != 0;
    } else {
      std::memcpy(&value, data_.data() + pos_, sizeof(T));
    }
    pos_ += sizeof(T);
    return value;
  }

  template <WirePrimitive T>
  T peek() const {
    ByteReader copy = *this;
    return copy.get<T>();
  }

  std::string getString() {
    const std::uint16_t count = get<std::uint16_t>();
    if (count == 0) return {};
    const auto bytes = getBytes(count - 1u);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  template <WirePrimitive T>
  std::vector<T> getArray() {
    const std::uint16_t count = get<std::uint16_t>();
    require(static_cast<std::size_t>(count) * sizeof(T));
    std::vector<T> out(count);
    for (auto& v : out) v = get<T>();
    return out;
  }

  std::vector<std::string> getStringArray() {
    const std::uint16_t count = get<std::uint16_t>();
    // Each string takes at least its two count bytes.
    require(static_cast<std::size_t>(count) * 2);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) out.push_back(getString());
    return out;
  }

  // Raises InvalidDataException unless n more bytes can be read.
  void require(std::size_t n) const {
    if (n > remaining()) throwEnd(n);
  }

 private:
  [[noreturn]] void throwEnd(std::size_t n) const;

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace Halyard::Core
