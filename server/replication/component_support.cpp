/*
 * Saves an inline string as a JSON object holding its form and text, and loads it back through
 * textFromSave, which logs a warning when the text had to be shortened.
 */
#include "server/replication/component_support.hpp"

#include "server/core/logging/logger.hpp"

namespace Halyard::Relay::ComponentSupport {

void writeTextObject(JsonWriter& w, const NativeString256& value) {
  w.writeStartObject();
  w.writeBoolean("wide", value.form != NativeString256::Utf8);
  w.writeString("value", value.ToManaged());
  w.writeEndObject();
}

NativeString256 textFromSave(const JsonElement& text, bool wide) {
  if (text.isNull()) return NativeString256(std::string_view{}, wide);
  const std::string_view saved = text.getString();
  bool shortened = false;
  NativeString256 value = NativeString256::fromSavedText(saved, wide, shortened);
  if (shortened) {
    Core::Logger::global().forContext("Halyard.Relay.Persistence").warning(
        "Saved text {Text} does not fit an inline string; loaded as {Loaded}", saved, value.ToManaged());
  }
  return value;
}

void readTextObject(const JsonElement& e, NativeString256& value) {
  // Both members are read before value is assigned, so an error raised by either leaves the old
  // text in place.
  const bool wide = e.getProperty("wide").getBoolean();
  value = textFromSave(e.getProperty("value"), wide);
}

}  // namespace Halyard::Relay::ComponentSupport
