// Value types of the test components in schema/test_components.toml: a list element record with
// its own wire and save forms, and a byte enumeration.
#pragma once

#include <cmath>
#include <cstdint>

#include "server/core/byte_buffer.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"

namespace Halyard::Relay::Testing {

enum class TestMood : std::uint8_t { Calm = 0, Angry = 1 };

struct TestEntry {
  std::uint16_t Seq = 0;
  float Weight = 0;

  void Serialize(Core::ByteWriter& writer) const {
    writer.put(Seq);
    writer.put(Weight);
  }
  void Deserialize(Core::ByteReader& reader) {
    Seq = reader.get<std::uint16_t>();
    Weight = reader.get<float>();
  }
  void WriteSave(Core::JsonWriter& writer) const {
    writer.writeStartObject();
    writer.writeNumber("Seq", Seq);
    writer.writeNumber("Weight", Weight);
    writer.writeEndObject();
  }
  void ReadSave(const Core::JsonElement& value) {
    Seq = value.getProperty("Seq").getUInt16();
    Weight = value.getProperty("Weight").getSingle();
  }
  bool IsFinite() const noexcept { return std::isfinite(Weight); }
  friend bool operator==(const TestEntry& a, const TestEntry& b) noexcept {
    return a.Seq == b.Seq && (a.Weight == b.Weight || (a.Weight != a.Weight && b.Weight != b.Weight));
  }
};

}  // namespace Halyard::Relay::Testing
