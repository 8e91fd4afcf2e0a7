/*
 * Reads and writes saves as JSON and looks up save formats by id. The reader moves a cursor over a
 * parsed document with a stack of frames: opening an object or array pushes a frame, naming a
 * member or advancing an array moves the cursor to a child, and closing puts it back on the
 * container. Member and element calls throw when the innermost frame is of the other kind.
 */
#include "server/persistence/save_format.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay::Persistence {

// An id without a name is printed as its number, so errors can still identify it.
std::string toString(SaveFormatId id) {
  if (id == SaveFormatId::Json) return "Json";
  return std::to_string(static_cast<unsigned>(id));
}

Bytes JsonSaveWriter::ToBytes() const {
  const std::string_view text = writer_.written();
  return Bytes(text.begin(), text.end());
}

std::string readSaveString(const Core::JsonElement& value) {
  if (value.isNull()) return {};
  return std::string(value.getString());
}

JsonSaveReader::JsonSaveReader(std::span<const std::uint8_t> utf8)
    : document_(Core::JsonDocument::parse(asText(utf8), Core::JsonReaderOptions{64})), current_(document_.root()) {}

// Rewinds to the root without parsing again.
void JsonSaveReader::Reset() {
  frames_.clear();
  current_ = document_.root();
}

// There is no current value between BeginArray and the first HasMoreElements, nor after the last
// element.
const Core::JsonElement& JsonSaveReader::current() const {
  if (!current_) throw InvalidOperationException("The save reader has no current value.");
  return *current_;
}

JsonSaveReader::Frame& JsonSaveReader::top(bool array) {
  if (frames_.empty()) throw InvalidOperationException("The save reader has no open object or array.");
  Frame& frame = frames_.back();
  if (frame.IsArray != array) {
    throw InvalidOperationException(array ? "The save reader's innermost frame is not an array."
                                          : "The save reader's innermost frame is not an object.");
  }
  return frame;
}

void JsonSaveReader::pop() {
  if (frames_.empty()) throw InvalidOperationException("The save reader has no open object or array.");
  current_ = frames_.back().Value;
  frames_.pop_back();
}

void JsonSaveReader::BeginObject() { frames_.push_back({current(), false, 0}); }

void JsonSaveReader::EndObject() { pop(); }

void JsonSaveReader::BeginArray() {
  const Core::JsonElement value = current();
  (void)value.arrayLength();  // the wrong-kind error for anything but an array
  frames_.push_back({value, true, 0});
  // Forces a HasMoreElements call first; otherwise a read would get the array itself.
  current_.reset();
}

// Also advances, so call it once per element. For two elements it returns true, true, then false
// with the cursor cleared.
bool JsonSaveReader::HasMoreElements() {
  Frame& frame = top(true);
  if (frame.Next >= frame.Value.arrayLength()) {
    current_.reset();
    return false;
  }
  current_ = frame.Value[frame.Next++];
  return true;
}

void JsonSaveReader::EndArray() { pop(); }

void JsonSaveReader::Name(std::string_view name) { current_ = top(false).Value.getProperty(name); }

// On a miss the cursor stays where it was, so the caller must not read a value after false.
bool JsonSaveReader::TryName(std::string_view name) {
  const auto member = top(false).Value.tryGetProperty(name);
  if (!member) return false;
  current_ = *member;
  return true;
}

SaveFormatRegistry::SaveFormatRegistry(std::vector<std::shared_ptr<const ISaveFormat>> formats) {
  for (auto& format : formats) {
    if (!format) throw ArgumentNullException("formats");
    // A refused insert leaves the earlier format in place, so the message can name both classes.
    const auto [it, added] = formats_.emplace(format->Id(), format);
    if (!added) {
      throw InvalidOperationException("Save format " + toString(format->Id()) + " is registered twice (" +
                                      std::string(it->second->ClassName()) + " and " +
                                      std::string(format->ClassName()) + ").");
    }
  }
  if (formats_.empty()) throw InvalidOperationException("No save formats are registered.");
}

// The reference stays valid while the registry lives, since the registry shares ownership of the
// format.
const ISaveFormat& SaveFormatRegistry::Get(SaveFormatId id) const {
  const auto it = formats_.find(id);
  if (it == formats_.end()) {
    throw InvalidOperationException("Save format " + toString(id) +
                                    " is not registered; either it is not enabled in this build or a file needs a "
                                    "format this build does not have.");
  }
  return *it->second;
}

}  // namespace Halyard::Relay::Persistence
