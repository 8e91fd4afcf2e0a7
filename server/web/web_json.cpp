/*
 * Holds the parts of the web JSON serializer that need no template: the two option sets, the
 * run-time naming and the readers for single values. The header's templates walk records, lists
 * and optionals and call these readers for the values inside, and a mismatch ends the whole read
 * with an exception.
 */
#include "server/web/web_json.hpp"

namespace Halyard::Web {

const WebJsonOptions& WebJsonOptions::Context() {
  // Built on first use, which the language makes thread-safe, and alive until the program ends, so
  // callers may keep the reference.
  static const WebJsonOptions options{WebJsonNaming::Context, Core::JsonEscaping::Default};
  return options;
}

const WebJsonOptions& WebJsonOptions::Http() {
  static const WebJsonOptions options{WebJsonNaming::Http, Core::JsonEscaping::Relaxed};
  return options;
}

std::string JsonPropertyName(std::string_view declared, WebJsonNaming naming) {
  std::string name(declared);
  if (naming == WebJsonNaming::Http) {
    // Reads declared, not the copy being changed, because earlier capitals decide each letter:
    // "URLPath" gives "urlPath", but reading name would stop at the lowered 'u' and give
    // "uRLPath".
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = HttpNameChar(declared, i);
  }
  return name;
}

namespace WebJsonDetail {

bool namesEqualIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

void fail(std::string_view what) { throw WebJsonException("The JSON value could not be converted: " + std::string(what) + "."); }

void read(const Core::JsonElement& e, std::string& out) {
  if (e.isNull()) {
    out.clear();  // declared non-nullable texts accept null as empty
    return;
  }
  if (!e.isString()) fail("expected a string");
  out = std::string(e.getString());
}

void read(const Core::JsonElement& e, bool& out) {
  if (!e.isBoolean()) fail("expected true or false");
  out = e.getBoolean();
}

void read(const Core::JsonElement& e, std::int32_t& out) {
  if (!e.isNumber()) fail("expected a number");
  // An error raised by getInt32 itself becomes a WebJsonException in Deserialize.
  out = e.getInt32();
}

void read(const Core::JsonElement& e, std::int64_t& out) {
  if (!e.isNumber()) fail("expected a number");
  out = e.getInt64();
}

void read(const Core::JsonElement& e, double& out) {
  if (!e.isNumber()) fail("expected a number");
  out = e.getDouble();
}

void read(const Core::JsonElement& e, Core::Guid& out) {
  if (!e.isString()) fail("expected a GUID string");
  const auto guid = Core::Guid::tryParseExact(e.getString(), 'D');
  if (!guid) fail("expected a GUID in its 36-character form");
  out = *guid;
}

void read(const Core::JsonElement& e, DateTime& out) {
  if (!e.isString()) fail("expected a date-time string");
  const auto text = e.getString();
  // The length test guards the index. A bare yyyy-MM-dd has 10 characters and is refused; 'T' must
  // follow as the eleventh.
  if (text.size() < 11 || text[10] != 'T') fail("expected an ISO 8601 date-time");
  const auto value = DateTime::Parse(text);
  if (!value) fail("expected an ISO 8601 date-time");
  out = *value;
}

}  // namespace WebJsonDetail

}  // namespace Halyard::Web
