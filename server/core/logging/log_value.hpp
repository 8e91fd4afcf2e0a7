// The value bound to one named placeholder of a message template. Log calls convert their arguments
// to this small type so that the logger's header stays free of formatting libraries.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Halyard::Core {

// How a message is rendered. Display: text values in double quotes (inner quotes escaped with a
// backslash), everything else as it prints. LiteralJson (the ":lj" of console and file lines): text
// values bare, other values as JSON literals (true, null, quoted ids).
enum class LogRenderStyle : std::uint8_t { Display, LiteralJson };

class LogValue;

template <typename T>
concept HasToStringMember = requires(const T& v) {
  { v.toString() } -> std::convertible_to<std::string>;
};

template <typename T>
concept LogCharacter = std::same_as<T, char> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
                       std::same_as<T, char32_t> || std::same_as<T, wchar_t>;

class LogValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Double, Single, String, Scalar, Sequence };

  LogValue() noexcept : kind_(Kind::Null) {}
  LogValue(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  LogValue(bool value) noexcept : kind_(Kind::Boolean) { data_.b = value; }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !LogCharacter<T>)
  LogValue(T value) noexcept {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Integer;
      data_.i = value;
    } else {
      kind_ = Kind::Unsigned;
      data_.u = value;
    }
  }
  template <typename T>
    requires std::is_enum_v<T>
  LogValue(T value) noexcept : LogValue(static_cast<std::underlying_type_t<T>>(value)) {}
  LogValue(double value) noexcept : kind_(Kind::Double) { data_.d = value; }
  LogValue(float value) noexcept : kind_(Kind::Single) { data_.f = value; }
  LogValue(char value) : kind_(Kind::String), text_(1, value) {}
  LogValue(const char* value) : kind_(value ? Kind::String : Kind::Null), text_(value ? value : "") {}
  LogValue(std::string_view value) : kind_(Kind::String), text_(value) {}
  LogValue(std::string value) noexcept : kind_(Kind::String), text_(std::move(value)) {}
  template <typename T>
  LogValue(const std::optional<T>& value) : LogValue() {
    if (value) *this = LogValue(*value);
  }
  // Objects that print themselves are captured by their text and rendered without quotes.
  template <HasToStringMember T>
  LogValue(const T& value) : kind_(Kind::Scalar), text_(value.toString()) {}

  // A preformatted value (an id, an enum name) that renders without quotes.
  static LogValue scalar(std::string text) {
    LogValue v;
    v.kind_ = Kind::Scalar;
    v.text_ = std::move(text);
    return v;
  }
  static LogValue sequence(std::vector<LogValue> items) {
    LogValue v;
    v.kind_ = Kind::Sequence;
    v.items_ = std::move(items);
    return v;
  }

  Kind kind() const noexcept { return kind_; }
  bool asBoolean() const noexcept { return data_.b; }
  std::int64_t asInteger() const noexcept { return data_.i; }
  std::uint64_t asUnsigned() const noexcept { return data_.u; }
  double asDouble() const noexcept { return kind_ == Kind::Single ? data_.f : data_.d; }
  // Text of a String or Scalar value.
  const std::string& text() const noexcept { return text_; }
  const std::vector<LogValue>& items() const noexcept { return items_; }

  // Appends the value as a placeholder with the given format (the text after the colon; may be
  // empty) renders it. Integer formats X, x and D with an optional digit count and the fixed-point format
  // F with a digit count are understood; other formats are ignored.
  void render(std::string& out, LogRenderStyle style, std::string_view format = {}) const;
  std::string toString(LogRenderStyle style = LogRenderStyle::Display) const {
    std::string out;
    render(out, style);
    return out;
  }

  friend bool operator==(const LogValue& a, const LogValue& b) noexcept;

 private:
  Kind kind_;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    float f;
  } data_{};
  std::string text_;
  std::vector<LogValue> items_;
};

}  // namespace Halyard::Core
