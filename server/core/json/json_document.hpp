// Strict JSON reading: standard JSON only (no comments, no trailing commas unless asked, valid UTF-8), nested at
// most `maxDepth` levels, parsed once into an immutable document that element views walk. Integers
// and fractions stay apart: an integer read needs a plain decimal integer inside the type's range.
//
// Errors: malformed text -> JsonException (with line and column) from parse(); a value of another
// kind than asked -> InvalidOperationException; a number that does not fit -> FormatException; a
// missing member -> KeyNotFoundException. Messages name the member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "server/core/json/json_exception.hpp"

namespace Halyard::Core {

enum class JsonValueKind : std::uint8_t { Null, False, True, Number, String, Array, Object };

std::string_view toString(JsonValueKind kind) noexcept;

struct JsonReaderOptions {
  std::size_t maxDepth = 64;
  // Accept a comma after the last element of an object or array. Comments stay refused either way.
  bool allowTrailingCommas = false;
};

namespace JsonDetail {
struct Node;
struct Storage;
}  // namespace JsonDetail

class JsonElement;

// A read-only view of one value; valid while its document lives.
class JsonElement {
 public:
  JsonElement() = default;

  JsonValueKind kind() const noexcept;
  bool isNull() const noexcept { return kind() == JsonValueKind::Null; }
  bool isBoolean() const noexcept { return kind() == JsonValueKind::True || kind() == JsonValueKind::False; }
  bool isNumber() const noexcept { return kind() == JsonValueKind::Number; }
  bool isString() const noexcept { return kind() == JsonValueKind::String; }
  bool isArray() const noexcept { return kind() == JsonValueKind::Array; }
  bool isObject() const noexcept { return kind() == JsonValueKind::Object; }
  // A number written without fraction or exponent that fits 64 bits (signed or unsigned).
  bool isInteger() const noexcept;

  // The member name this element was reached through; empty for the root and array elements.
  std::string_view name() const noexcept;

  std::string_view getString() const;
  bool getBoolean() const;
  std::uint8_t getByte() const;
  std::int16_t getInt16() const;
  std::uint16_t getUInt16() const;
  std::int32_t getInt32() const;
  std::uint32_t getUInt32() const;
  std::int64_t getInt64() const;
  std::uint64_t getUInt64() const;
  double getDouble() const;
  float getSingle() const;
  // The number's text exactly as written.
  std::string_view getRawNumber() const;

  // Arrays.
  std::size_t arrayLength() const;
  JsonElement operator[](std::size_t index) const;

  // Objects. Where a name occurs more than once, the last occurrence counts.
  std::size_t memberCount() const;
  JsonElement getProperty(std::string_view name) const;
  std::optional<JsonElement> tryGetProperty(std::string_view name) const;
  // ASCII letters compared without regard to case; the exact spelling wins when both occur.
  std::optional<JsonElement> tryGetPropertyIgnoreCase(std::string_view name) const;

  // Children in document order: array elements, or object members (name() gives each name).
  class Iterator {
   public:
    using value_type = JsonElement;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    JsonElement operator*() const noexcept { return JsonElement(storage_, index_); }
    Iterator& operator++() noexcept { ++index_; return *this; }
    Iterator operator++(int) noexcept { Iterator old = *this; ++index_; return old; }
    bool operator==(const Iterator& other) const noexcept { return index_ == other.index_; }

   private:
    friend class JsonElement;
    Iterator(const JsonDetail::Storage* storage, std::uint32_t index) : storage_(storage), index_(index) {}
    const JsonDetail::Storage* storage_ = nullptr;
    std::uint32_t index_ = 0;
  };
  struct Range {
    Iterator first, last;
    Iterator begin() const noexcept { return first; }
    Iterator end() const noexcept { return last; }
  };
  Range elements() const;  // the value must be an array
  Range members() const;   // the value must be an object

 private:
  friend class JsonDocument;
  JsonElement(const JsonDetail::Storage* storage, std::uint32_t index) : storage_(storage), index_(index) {}
  const JsonDetail::Node& node() const noexcept;
  const JsonDetail::Node& expect(JsonValueKind kind) const;
  const JsonDetail::Node& expectNumber() const;
  [[noreturn]] void failKind(const char* expected) const;
  template <typename T>
  T getInteger(const char* typeName) const;

  const JsonDetail::Storage* storage_ = nullptr;
  std::uint32_t index_ = 0;
};

class JsonDocument {
 public:
  // Parses UTF-8 text (a leading byte-order mark is skipped). Throws JsonException.
  static JsonDocument parse(std::string_view utf8, const JsonReaderOptions& options = {});

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonElement root() const noexcept;

 private:
  explicit JsonDocument(std::unique_ptr<JsonDetail::Storage> storage);
  std::unique_ptr<JsonDetail::Storage> storage_;
};

}  // namespace Halyard::Core
