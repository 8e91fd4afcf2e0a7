/*
 * Turns the metadata record of one save into JSON bytes and back. FromJson parses the bytes, lets
 * ReadSave fill a default record and only then checks version, format and layer. ReadSave checks
 * none of these itself, so code that calls it directly must validate the record.
 */
#include "server/persistence/save_metadata.hpp"

#include <exception>

#include "native/errors.hpp"
#include "server/replication/sync/savable_component_job.hpp"

namespace Halyard::Relay::Persistence {

namespace {

// An absent text is still written, as null, and ReadString turns null into "", so a record without
// a DisplayName comes back with an empty one.
void writeText(Core::JsonWriter& writer, std::string_view name, const std::optional<std::string>& text) {
  writer.writePropertyName(name);
  if (text) {
    writer.writeStringValue(*text);
  } else {
    writer.writeNullValue();
  }
}

}  // namespace

void SaveMetadata::WriteSave(Core::JsonWriter& writer, ISaveWriteContext&) const {
  writer.writeStartObject();
  writer.writeNumber("Version", Version);
  writer.writeNumber("Format", static_cast<std::uint32_t>(Format));
  writer.writeNumber("Layer", static_cast<std::int32_t>(Layer));
  writeText(writer, "SavedAtUtc", SavedAtUtc);
  writeText(writer, "AppVersion", AppVersion);
  writeText(writer, "DisplayName", DisplayName);
  writer.writeNumber("EntityCount", EntityCount);
  writer.writeEndObject();
}

void SaveMetadata::ReadSave(ISaveDecoder& reader, ISaveLoadContext&) {
  reader.BeginObject();
  if (reader.TryName("Version")) Version = reader.ReadInt32();
  // A number above 255 already fails in ReadByte, so FromJson reports it as malformed and not as
  // an unknown format.
  if (reader.TryName("Format")) Format = static_cast<SaveFormatId>(reader.ReadByte());
  if (reader.TryName("Layer")) Layer = static_cast<SaveLayer>(reader.ReadInt32());
  if (reader.TryName("SavedAtUtc")) SavedAtUtc = reader.ReadString();
  if (reader.TryName("AppVersion")) AppVersion = reader.ReadString();
  if (reader.TryName("DisplayName")) DisplayName = reader.ReadString();
  if (reader.TryName("EntityCount")) EntityCount = reader.ReadInt32();
  reader.EndObject();
}

Bytes SaveMetadata::ToJson(const SaveMetadata& metadata) {
  SaveMetadata copy = metadata;
  // The version is stamped on a copy, so a default record with Version 0 still gives a document
  // that passes the version check.
  copy.Version = CurrentVersion;
  JsonSaveWriter writer(true);
  NoEntityRefsContext context;
  copy.WriteSave(writer.Writer(), context);
  return writer.ToBytes();
}

SaveMetadata SaveMetadata::FromJson(std::span<const std::uint8_t> bytes) {
  SaveMetadata metadata;
  try {
    // The reader is built inside the try because its constructor already throws on malformed text.
    JsonSaveReader reader(bytes);
    NoEntityRefsContext context;
    metadata.ReadSave(reader, context);
  } catch (const FormatException&) {  // JSON syntax (JsonException) and numbers out of range
    std::throw_with_nested(InvalidDataException("Save metadata is malformed."));
  } catch (const InvalidOperationException&) {  // a value of the wrong JSON kind
    std::throw_with_nested(InvalidDataException("Save metadata is malformed."));
  }
  // Version starts at 0, so a document without that member stops here, with 0 in the message. A
  // missing Layer stays Global and passes its check.
  if (metadata.Version != CurrentVersion) {
    throw InvalidDataException("Unsupported save metadata version " + std::to_string(metadata.Version) +
                               "; this build reads version " + std::to_string(CurrentVersion) + ".");
  }
  if (metadata.Format != SaveFormatId::Json) {
    throw InvalidDataException("Save metadata names an unknown format " +
                               std::to_string(static_cast<unsigned>(metadata.Format)) + ".");
  }
  if (!isDefined(metadata.Layer)) {
    throw InvalidDataException("Save metadata names an unknown layer " +
                               std::to_string(static_cast<std::int32_t>(metadata.Layer)) + ".");
  }
  return metadata;
}

}  // namespace Halyard::Relay::Persistence
