/*
 * Encodes snippet values and results as tagged bytes and converts their texts between UTF-8 and
 * UTF-16. The writers append to the caller's buffer without clearing it, with the tag byte first
 * and Append laying out the numbers after it.
 */
#include "client/core/snippets/SnippetTypes.h"

#include <cstring>

namespace Keel::SnippetRuntime {

// The table follows the numeric order of SnippetValueKind, so a new kind needs its name at the
// same index and a higher bound. Kind 6 gives "ptr", 7 gives "?".
std::string_view KindDisplayName(std::uint8_t kind) noexcept {
  static constexpr std::string_view names[] = {"float", "double", "int", "long", "bool", "wstring", "ptr"};
  return kind <= 6 ? names[kind] : std::string_view("?");
}

namespace SnippetWire {
namespace {
// Lowest byte first, whatever the host's byte order: 0x01020304 in 4 bytes becomes 04 03 02 01.
void Append(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
}  // namespace

void WriteValue(std::vector<std::uint8_t>& out, const SnippetValue& value) {
  out.push_back(value.Kind);  // the tag goes first, also when it is unknown
  if (value.Kind > 6) throw std::runtime_error("snippet wire: unknown type tag on write");
  switch (static_cast<SnippetValueKind>(value.Kind)) {
    // Float travels as the raw low 32 bits of Value, without numeric conversion: 1.0f, held as
    // 0x3F800000, is written as 00 00 80 3F.
    case SnippetValueKind::Float:
    case SnippetValueKind::Int32: Append(out, value.Value, 4); break;
    case SnippetValueKind::Double:
    case SnippetValueKind::Int64:
    case SnippetValueKind::Pointer: Append(out, value.Value, 8); break;
    // Only the low byte decides: 0x02 is written as 1, 0x100 as 0.
    case SnippetValueKind::Bool: out.push_back((value.Value & 0xFF) != 0 ? 1 : 0); break;
    case SnippetValueKind::String: {
      // Null text or a length of zero or less becomes a zero count with no bytes after it.
      const std::uint32_t length =
          value.Text != nullptr && value.TextLength > 0 ? static_cast<std::uint32_t>(value.TextLength) : 0;
      Append(out, length, 4);
      if (length > 0) out.insert(out.end(), value.Text, value.Text + length);
      break;
    }
  }
}

void WriteInt32(std::vector<std::uint8_t>& out, std::int32_t value) {
  out.push_back(static_cast<std::uint8_t>(SnippetValueKind::Int32));
  Append(out, static_cast<std::uint32_t>(value), 4);
}
void WriteInt64(std::vector<std::uint8_t>& out, std::int64_t value) {
  out.push_back(static_cast<std::uint8_t>(SnippetValueKind::Int64));
  Append(out, static_cast<std::uint64_t>(value), 8);
}
void WriteBool(std::vector<std::uint8_t>& out, bool value) {
  out.push_back(static_cast<std::uint8_t>(SnippetValueKind::Bool));
  out.push_back(value ? 1 : 0);
}
void WritePointer(std::vector<std::uint8_t>& out, const void* value) {
  out.push_back(static_cast<std::uint8_t>(SnippetValueKind::Pointer));
  Append(out, reinterpret_cast<std::uintptr_t>(value), 8);
}
// "ab" becomes 05 02 00 00 00 61 62: tag, byte count, then the text without a terminator.
void WriteString(std::vector<std::uint8_t>& out, std::string_view utf8) {
  out.push_back(static_cast<std::uint8_t>(SnippetValueKind::String));
  Append(out, static_cast<std::uint32_t>(utf8.size()), 4);
  out.insert(out.end(), utf8.begin(), utf8.end());
}
}  // namespace SnippetWire

hly::WString ToWide(std::string_view utf8) { return utf8.empty() ? hly::WString() : hly::Utf8ToUtf16(utf8); }

// Kind is not checked here; a value without text simply yields an empty string.
hly::WString StringArgument(const SnippetValue& value) {
  if (value.Text == nullptr || value.TextLength <= 0) return {};
  return ToWide(std::string_view(value.Text, static_cast<std::size_t>(value.TextLength)));
}

std::vector<std::uint8_t> EncodeWideResult(hly::WStringView text) {
  const std::string utf8 = hly::Utf16ToUtf8(text);
  // Empty output from non-empty input means the conversion failed; throwing keeps that apart from
  // a truly empty result.
  if (utf8.empty() && !text.empty()) throw std::runtime_error("WideCharToMultiByte failed");
  std::vector<std::uint8_t> out;
  SnippetWire::WriteString(out, utf8);
  return out;
}

std::string SnippetArgName(std::size_t index) { return "arg" + std::to_string(index); }

}  // namespace Keel::SnippetRuntime
