// Feeds arbitrary bytes to the JSON reader. Whatever parses must survive every accessor and must
// come back unchanged through the writer: write, parse again, write again, same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "native/errors.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"

namespace {

using Halyard::Core::JsonDocument;
using Halyard::Core::JsonElement;
using Halyard::Core::JsonValueKind;
using Halyard::Core::JsonWriter;

void write(JsonWriter& w, JsonElement e) {
  switch (e.kind()) {
    case JsonValueKind::Null: w.writeNullValue(); break;
    case JsonValueKind::True: w.writeBooleanValue(true); break;
    case JsonValueKind::False: w.writeBooleanValue(false); break;
    case JsonValueKind::String: w.writeStringValue(e.getString()); break;
    case JsonValueKind::Number:
      if (e.isInteger() && e.getRawNumber().starts_with('-')) {
        w.writeNumberValue(e.getInt64());
      } else if (e.isInteger()) {
        w.writeNumberValue(e.getUInt64());
      } else {
        try {
          // Zero of either sign goes out as the integer 0: "-0" would read back as an integer.
          const double value = e.getDouble();
          if (value == 0) {
            w.writeNumberValue(0);
          } else {
            w.writeNumberValue(value);
          }
        } catch (const Halyard::FormatException&) {
          w.writeNullValue();  // beyond the range of a double
        }
      }
      break;
    case JsonValueKind::Array:
      w.writeStartArray();
      for (auto item : e.elements()) write(w, item);
      w.writeEndArray();
      break;
    case JsonValueKind::Object:
      w.writeStartObject();
      for (auto member : e.members()) {
        w.writePropertyName(member.name());
        write(w, member);
        // Every typed accessor either answers or raises one of the documented kinds.
        try {
          (void)member.getInt32();
          (void)member.getSingle();
        } catch (const Halyard::InvalidOperationException&) {
        } catch (const Halyard::FormatException&) {
        }
      }
      if (e.memberCount() > 0) (void)e.tryGetPropertyIgnoreCase(e.members().begin().operator*().name());
      w.writeEndObject();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const auto doc = JsonDocument::parse(input);
    JsonWriter first({.indented = (size & 1) != 0});
    write(first, doc.root());
    const auto again = JsonDocument::parse(first.written());
    JsonWriter second({.indented = (size & 1) != 0});
    write(second, again.root());
    if (first.written() != second.written()) std::abort();
  } catch (const Halyard::Core::JsonException&) {
  }
  return 0;
}
