#include "server/replication/component_support.hpp"

namespace Halyard::Relay::ComponentSupport {

void writeTextObject(JsonWriter& w, const NativeString256& value) {
  w.writeStartObject();
  w.writeBoolean("wide", value.form != NativeString256::Utf8);
  w.writeString("value", value.ToManaged());
  w.writeEndObject();
}

void readTextObject(const JsonElement& e, NativeString256& value) {
  const bool wide = e.getProperty("wide").getBoolean();
  const JsonElement text = e.getProperty("value");
  value = text.isNull() ? NativeString256(std::string_view{}, wide) : NativeString256(text.getString(), wide);
}

}  // namespace Halyard::Relay::ComponentSupport
