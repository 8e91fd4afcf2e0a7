// The web JSON serializer. Each record declares one member table (declared name, HTTP name, field)
// through JsonRecord<T>; the same table writes both namings over the core JsonWriter and reads
// through the core JsonDocument:
//   context options: declared names, Default escaping;
//   HTTP options:    camel-case names, Relaxed escaping.
// Reading (both): names matched without regard to case, unknown members skipped, 64 levels, strict
// numbers (no quoted numbers, no fractions for integers), null refused for booleans and numbers.
// Every member is always written, null included.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "native/errors.hpp"
#include "server/core/guid.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/web/date_time.hpp"

namespace Halyard::Web {

enum class WebJsonNaming : std::uint8_t { Context, Http };

struct WebJsonOptions {
  WebJsonNaming Naming;
  Core::JsonEscaping Escaping;
  static const WebJsonOptions& Context();
  static const WebJsonOptions& Http();
};

template <typename T, typename M>
struct JsonMember {
  std::string_view Name;      // declared (or explicit) JSON name
  std::string_view HttpName;  // camel case, or the explicit name
  M T::*Field;
};

// The HTTP naming rule, the one place it is written: the declared name with its leading capital
// lowered; of a name that begins with several capitals, all of them but the last one before a
// lower-case letter ("IPAddress" -> "ipAddress", "ID" -> "id").
constexpr char HttpNameChar(std::string_view declared, std::size_t i) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (std::size_t k = 0; k <= i; ++k) {
    if (!upper(declared[k])) return declared[i];
  }
  const bool lowered = i == 0 || i + 1 == declared.size() || upper(declared[i + 1]);
  return lowered ? static_cast<char>(declared[i] - 'A' + 'a') : declared[i];
}
constexpr bool IsHttpNameOf(std::string_view declared, std::string_view httpName) {
  if (declared.size() != httpName.size()) return false;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (HttpNameChar(declared, i) != httpName[i]) return false;
  }
  return true;
}
// A member's name under the naming: for writers that build a document by hand.
std::string JsonPropertyName(std::string_view declared, WebJsonNaming naming);

template <typename T, typename M>
constexpr JsonMember<T, M> member(std::string_view name, std::string_view httpName, M T::*field) {
  // The tables are constant: a name off the rule (other than an explicit name used for both
  // namings) stops the build here.
  if (httpName != name && !IsHttpNameOf(name, httpName)) throw std::logic_error("HTTP name off the naming rule");
  return {name, httpName, field};
}

// Specialise with `static constexpr auto Members = std::make_tuple(member(...), ...);`.
template <typename T>
struct JsonRecord;

// Specialise with `static constexpr std::string_view Names[]` indexed by the enumeration's value.
template <typename E>
struct JsonEnum;

template <typename T>
concept WebJsonRecord = requires { JsonRecord<T>::Members; };
template <typename E>
concept WebJsonEnum = std::is_enum_v<E> && requires { JsonEnum<E>::Names; };

// The error of a document that does not fit the record.
class WebJsonException : public FormatException {
 public:
  using FormatException::FormatException;
};

namespace WebJsonDetail {

bool namesEqualIgnoreCase(std::string_view a, std::string_view b) noexcept;
[[noreturn]] void fail(std::string_view what);

inline void write(Core::JsonWriter& w, const std::string& v, const WebJsonOptions&) { w.writeStringValue(v); }
inline void write(Core::JsonWriter& w, bool v, const WebJsonOptions&) { w.writeBooleanValue(v); }
inline void write(Core::JsonWriter& w, std::int32_t v, const WebJsonOptions&) { w.writeNumberValue(v); }
inline void write(Core::JsonWriter& w, std::int64_t v, const WebJsonOptions&) { w.writeNumberValue(v); }
inline void write(Core::JsonWriter& w, double v, const WebJsonOptions&) { w.writeNumberValue(v); }
inline void write(Core::JsonWriter& w, const Core::Guid& v, const WebJsonOptions&) { w.writeStringValue(v.toString('D')); }
inline void write(Core::JsonWriter& w, const DateTime& v, const WebJsonOptions&) { w.writeStringValue(v.ToIsoText()); }
template <WebJsonEnum E>
void write(Core::JsonWriter& w, E v, const WebJsonOptions&) {
  const auto index = static_cast<std::size_t>(v);
  if (index >= std::size(JsonEnum<E>::Names)) fail("enumeration value out of range");
  w.writeStringValue(JsonEnum<E>::Names[index]);
}
template <WebJsonRecord T>
void write(Core::JsonWriter& w, const T& v, const WebJsonOptions& o);
template <typename T>
void write(Core::JsonWriter& w, const std::vector<T>& v, const WebJsonOptions& o);
template <typename T>
void write(Core::JsonWriter& w, const std::optional<T>& v, const WebJsonOptions& o) {
  if (v) {
    write(w, *v, o);
  } else {
    w.writeNullValue();
  }
}
template <typename T>
void write(Core::JsonWriter& w, const std::vector<T>& v, const WebJsonOptions& o) {
  w.writeStartArray();
  for (const auto& e : v) write(w, e, o);
  w.writeEndArray();
}

template <WebJsonRecord T>
void write(Core::JsonWriter& w, const T& v, const WebJsonOptions& o) {
  w.writeStartObject();
  std::apply(
      [&](const auto&... m) {
        ((w.writePropertyName(o.Naming == WebJsonNaming::Http ? m.HttpName : m.Name), write(w, v.*(m.Field), o)), ...);
      },
      JsonRecord<T>::Members);
  w.writeEndObject();
}

void read(const Core::JsonElement& e, std::string& out);
void read(const Core::JsonElement& e, bool& out);
void read(const Core::JsonElement& e, std::int32_t& out);
void read(const Core::JsonElement& e, std::int64_t& out);
void read(const Core::JsonElement& e, double& out);
void read(const Core::JsonElement& e, Core::Guid& out);
void read(const Core::JsonElement& e, DateTime& out);
template <WebJsonEnum E>
void read(const Core::JsonElement& e, E& out) {
  if (e.isString()) {
    const auto text = e.getString();
    for (std::size_t i = 0; i < std::size(JsonEnum<E>::Names); ++i) {
      if (namesEqualIgnoreCase(text, JsonEnum<E>::Names[i])) {
        out = static_cast<E>(i);
        return;
      }
    }
    fail("not a member of the enumeration");
  }
  if (e.isNumber()) {
    const auto value = e.getInt32();
    if (value < 0 || static_cast<std::size_t>(value) >= std::size(JsonEnum<E>::Names)) fail("not a member of the enumeration");
    out = static_cast<E>(value);
    return;
  }
  fail("an enumeration must be a string or a number");
}
template <WebJsonRecord T>
void read(const Core::JsonElement& e, T& out);
template <typename T>
void read(const Core::JsonElement& e, std::vector<T>& out);
template <typename T>
void read(const Core::JsonElement& e, std::optional<T>& out) {
  if (e.isNull()) {
    out.reset();
    return;
  }
  T value{};
  read(e, value);
  out = std::move(value);
}
template <typename T>
void read(const Core::JsonElement& e, std::vector<T>& out) {
  if (!e.isArray()) fail("expected an array");
  out.clear();
  for (const auto element : e.elements()) {
    T value{};
    read(element, value);
    out.push_back(std::move(value));
  }
}

template <WebJsonRecord T>
void read(const Core::JsonElement& e, T& out) {
  if (!e.isObject()) fail("expected an object");
  for (const auto m : e.members()) {
    const auto name = m.name();
    std::apply(
        [&](const auto&... d) {
          // The first declared member whose name matches takes the value.
          bool done = false;
          ((done || !namesEqualIgnoreCase(name, d.Name) ? void() : (read(m, out.*(d.Field)), done = true, void())), ...);
        },
        JsonRecord<T>::Members);
  }
}

}  // namespace WebJsonDetail

namespace WebJson {

template <typename T>
void Write(Core::JsonWriter& writer, const T& value, const WebJsonOptions& options) {
  WebJsonDetail::write(writer, value, options);
}

template <typename T>
std::string Serialize(const T& value, const WebJsonOptions& options) {
  Core::JsonWriter writer(Core::JsonWriterOptions{false, options.Escaping, 1000});
  WebJsonDetail::write(writer, value, options);
  return writer.take();
}

// Raises JsonException for malformed text and WebJsonException (or the element's own error) for a
// document that does not fit T.
template <typename T>
T Deserialize(std::string_view json) {
  const auto document = Core::JsonDocument::parse(json, Core::JsonReaderOptions{64});
  T value{};
  try {
    WebJsonDetail::read(document.root(), value);
  } catch (const WebJsonException&) {
    throw;
  } catch (const std::exception& e) {
    throw WebJsonException(e.what());
  }
  return value;
}

}  // namespace WebJson

}  // namespace Halyard::Web
