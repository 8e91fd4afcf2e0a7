// Streaming JSON writer with byte-exact output: compact or indented (two spaces per level, line
// feeds, `"name": value`, empty containers as {} and []), members in the order written, numbers in
// their shortest round-trip text. It refuses to produce malformed JSON (invalid operation) and
// non-finite numbers (argument error). Reusing a writer after reset() does not allocate.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Core {

enum class JsonEscaping : std::uint8_t {
  // Everything outside printable ASCII, and " & ' + < > ` \ as \uXXXX (\\ for the backslash; the
  // usual short forms for \b \t \n \f \r). Saves and files written for the panel use this.
  Default,
  // Only what JSON requires: quote, backslash and control characters; other text as it is.
  Relaxed,
};

struct JsonWriterOptions {
  bool indented = false;
  JsonEscaping escaping = JsonEscaping::Default;
  std::size_t maxDepth = 1000;
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonWriterOptions options = {});

  const JsonWriterOptions& options() const noexcept { return options_; }

  void writeStartObject();
  void writeEndObject();
  void writeStartArray();
  void writeEndArray();
  void writePropertyName(std::string_view name);

  void writeStringValue(std::string_view value);
  void writeNullValue();
  void writeBooleanValue(bool value);
  void writeNumberValue(double value);
  void writeNumberValue(float value);
  // Writes `json`, one complete value that a writer with these options wrote as its root, as the
  // next value; indented, each of its line breaks takes this writer's current indentation (string
  // values never hold a raw line break). The text itself is not checked.
  void writeRawValue(std::string_view json);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void writeNumberValue(T value) {
    if constexpr (std::is_signed_v<T>) {
      writeInt64(static_cast<std::int64_t>(value));
    } else {
      writeUInt64(static_cast<std::uint64_t>(value));
    }
  }

  // Name-and-value shorthands.
  void writeStartObject(std::string_view name) { writePropertyName(name); writeStartObject(); }
  void writeStartArray(std::string_view name) { writePropertyName(name); writeStartArray(); }
  void writeString(std::string_view name, std::string_view value) { writePropertyName(name); writeStringValue(value); }
  void writeNull(std::string_view name) { writePropertyName(name); writeNullValue(); }
  void writeBoolean(std::string_view name, bool value) { writePropertyName(name); writeBooleanValue(value); }
  template <typename T>
    requires std::is_arithmetic_v<T> && (!std::same_as<T, bool>)
  void writeNumber(std::string_view name, T value) {
    writePropertyName(name);
    writeNumberValue(value);
  }

  // Depth of open containers.
  std::size_t currentDepth() const noexcept { return containers_.size(); }
  // True once one whole root value has been written.
  bool isComplete() const noexcept { return rootDone_; }

  std::string_view written() const noexcept { return out_; }
  std::string& buffer() noexcept { return out_; }
  // Hands over the text and resets the writer.
  std::string take();
  // Empties the output and the state, keeping capacity.
  void reset() noexcept;

 private:
  void writeInt64(std::int64_t value);
  void writeUInt64(std::uint64_t value);
  void beforeValue();
  void afterValue() noexcept;
  void startContainer(bool object);
  void endContainer(bool object);
  void newLineAndIndent(std::size_t depth);
  void writeEscaped(std::string_view text);

  JsonWriterOptions options_;
  std::string out_;
  std::vector<std::uint8_t> containers_;  // 1 = object, 0 = array
  bool hasElements_ = false;  // the innermost open container already holds a member or element
  bool afterName_ = false;    // a property name waits for its value
  bool rootDone_ = false;
};

}  // namespace Halyard::Core
