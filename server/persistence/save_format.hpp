// Save encodings of "content.json": the JSON save writer and reader every component writes and
// reads its part through, the format interface that makes them, and the registry of formats.
//
// JsonSaveWriter is the project's JsonWriter (indented, default escaping: two spaces, LF, upper-case
// \u escapes, shortest floats, non-finite numbers refused) over one growable buffer.
// JsonSaveReader is a stack of frames over one strictly parsed JsonDocument (depth 64): a value of
// the wrong JSON kind raises InvalidOperationException, a number out of range or not a plain
// integer FormatException, a missing member KeyNotFoundException; JSON null reads as "".
// Malformed text raises Core::JsonException (a FormatException) when the reader is built, so a
// caller that falls back to another source catches JsonException, not every FormatException.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/game/module/save_options.hpp"

namespace Halyard::Relay::Persistence {

using Bytes = std::vector<std::uint8_t>;

inline std::string_view asText(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// "Json", or the number of an undefined id.
std::string toString(SaveFormatId id);

class ISaveEncoder {
 public:
  virtual ~ISaveEncoder() = default;
  virtual Core::JsonWriter& Writer() noexcept = 0;
  // A copy of everything written so far (empty when nothing was).
  virtual Bytes ToBytes() const = 0;
  virtual std::string_view Written() const noexcept = 0;
};

class ISaveDecoder {
 public:
  virtual ~ISaveDecoder() = default;
  // Empties the frame stack and makes the document's root current.
  virtual void Reset() = 0;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual bool HasMoreElements() = 0;
  virtual void EndArray() = 0;
  virtual void Name(std::string_view name) = 0;
  virtual bool TryName(std::string_view name) = 0;
  virtual std::string ReadString() = 0;
  virtual std::uint8_t ReadByte() = 0;
  virtual std::uint16_t ReadUInt16() = 0;
  virtual std::int32_t ReadInt32() = 0;
  virtual std::uint32_t ReadUInt32() = 0;
  virtual float ReadSingle() = 0;
  virtual bool ReadBoolean() = 0;
  // The current value, for code that reads a whole value at once (components' ReadSave).
  virtual const Core::JsonElement& Current() const = 0;
};

class JsonSaveWriter final : public ISaveEncoder {
 public:
  explicit JsonSaveWriter(bool indented = true)
      : writer_(Core::JsonWriterOptions{indented, Core::JsonEscaping::Default}) {}
  Core::JsonWriter& Writer() noexcept override { return writer_; }
  Bytes ToBytes() const override;
  std::string_view Written() const noexcept override { return writer_.written(); }

 private:
  Core::JsonWriter writer_;
};

// The text of a JSON save value: JSON null reads as the empty text; other kinds than string and
// null raise the reader's wrong-kind error.
std::string readSaveString(const Core::JsonElement& value);

class JsonSaveReader final : public ISaveDecoder {
 public:
  // Parses UTF-8 bytes strictly, nesting at most 64 levels; throws Core::JsonException.
  explicit JsonSaveReader(std::span<const std::uint8_t> utf8);

  void Reset() override;
  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  bool HasMoreElements() override;
  void EndArray() override;
  void Name(std::string_view name) override;
  bool TryName(std::string_view name) override;
  std::string ReadString() override { return readSaveString(current()); }
  std::uint8_t ReadByte() override { return current().getByte(); }
  std::uint16_t ReadUInt16() override { return current().getUInt16(); }
  std::int32_t ReadInt32() override { return current().getInt32(); }
  std::uint32_t ReadUInt32() override { return current().getUInt32(); }
  float ReadSingle() override { return current().getSingle(); }
  bool ReadBoolean() override { return current().getBoolean(); }
  const Core::JsonElement& Current() const override { return current(); }

 private:
  struct Frame {
    Core::JsonElement Value;
    bool IsArray = false;
    std::size_t Next = 0;  // array frames: index of the element HasMoreElements makes current next
  };
  const Core::JsonElement& current() const;
  Frame& top(bool array);
  void pop();

  Core::JsonDocument document_;
  std::vector<Frame> frames_;
  std::optional<Core::JsonElement> current_;
};

class ISaveFormat {
 public:
  virtual ~ISaveFormat() = default;
  virtual SaveFormatId Id() const noexcept = 0;
  // The class name that registry messages print.
  virtual std::string_view ClassName() const noexcept = 0;
  virtual std::unique_ptr<ISaveEncoder> CreateEncoder() const = 0;
  // Throws Core::JsonException for bytes that are not a document of the format.
  virtual std::unique_ptr<ISaveDecoder> CreateDecoder(std::span<const std::uint8_t> content) const = 0;
};

class JsonSaveFormat final : public ISaveFormat {
 public:
  SaveFormatId Id() const noexcept override { return SaveFormatId::Json; }
  std::string_view ClassName() const noexcept override { return "JsonSaveFormat"; }
  std::unique_ptr<ISaveEncoder> CreateEncoder() const override { return std::make_unique<JsonSaveWriter>(true); }
  std::unique_ptr<ISaveDecoder> CreateDecoder(std::span<const std::uint8_t> content) const override {
    return std::make_unique<JsonSaveReader>(content);
  }
};

// Built once from every registered format; read-only afterwards (any thread).
class SaveFormatRegistry {
 public:
  // Invalid operation for a second format with one id, or for no format at all.
  explicit SaveFormatRegistry(std::vector<std::shared_ptr<const ISaveFormat>> formats);
  // Invalid operation for an id no registered format has.
  const ISaveFormat& Get(SaveFormatId id) const;
  bool Contains(SaveFormatId id) const noexcept { return formats_.contains(id); }

 private:
  std::unordered_map<SaveFormatId, std::shared_ptr<const ISaveFormat>> formats_;
};

}  // namespace Halyard::Relay::Persistence
