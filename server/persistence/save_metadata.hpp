// "metadata.json": what a save is (format version, encoding, layer, time, server version, display
// name, entity count). Encoding and decoding are pure and run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "server/persistence/save_format.hpp"
#include "server/persistence/save_partition.hpp"

namespace Halyard::Relay {
class ISaveWriteContext;
class ISaveLoadContext;
}  // namespace Halyard::Relay

namespace Halyard::Relay::Persistence {

struct SaveMetadata {
  static constexpr std::int32_t CurrentVersion = 1;

  std::int32_t Version = 0;
  SaveFormatId Format = static_cast<SaveFormatId>(0);
  SaveLayer Layer = SaveLayer::Global;
  std::optional<std::string> SavedAtUtc;  // ISO 8601 with seven fractional digits and Z
  std::optional<std::string> AppVersion;
  std::optional<std::string> DisplayName;
  std::int32_t EntityCount = 0;

  // The indented document of a copy whose Version is 1, whatever this record holds.
  static Bytes ToJson(const SaveMetadata& metadata);
  // Validated: InvalidDataException "Save metadata is malformed." (the JSON, kind or range error
  // nested, std::rethrow_if_nested reaches it), or the unsupported version, format or layer texts.
  static SaveMetadata FromJson(std::span<const std::uint8_t> bytes);

  // All seven members, texts as null when absent.
  void WriteSave(Core::JsonWriter& writer, ISaveWriteContext& context) const;
  // Each member when present (JSON null texts read as ""); absent members keep their field.
  void ReadSave(ISaveDecoder& reader, ISaveLoadContext& context);

  friend bool operator==(const SaveMetadata&, const SaveMetadata&) = default;
};

}  // namespace Halyard::Relay::Persistence
