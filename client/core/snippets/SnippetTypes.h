// Values that cross the snippet exports and the managed boundary, and their byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hly/text.h"

namespace Keel::SnippetRuntime {

enum class SnippetValueKind : std::uint8_t { Float = 0, Double = 1, Int32 = 2, Int64 = 3, Bool = 4, String = 5, Pointer = 6 };

// "float", "double", "int", "long", "bool", "wstring", "ptr"; "?" above 6.
std::string_view KindDisplayName(std::uint8_t kind) noexcept;

struct SnippetValue {
  std::uint8_t Kind;
  std::uint8_t Padding0[7];
  std::uint64_t Value;
  const char* Text;  // UTF-8, not necessarily terminated; may be null
  std::int32_t TextLength;
  std::uint8_t Padding1[4];
};
static_assert(sizeof(SnippetValue) == 32 && offsetof(SnippetValue, Kind) == 0 && offsetof(SnippetValue, Value) == 8 &&
              offsetof(SnippetValue, Text) == 16 && offsetof(SnippetValue, TextLength) == 24);
static_assert(std::is_standard_layout_v<SnippetValue> && std::is_trivially_copyable_v<SnippetValue>);

struct InvokeOutcome {
  bool Ok = false;
  std::string Message;
  std::vector<std::uint8_t> Result;  // one SnippetWire value, or empty
};

// One value in byte form: the kind byte, then 4 bytes (Float, Int32), 8 (Double, Int64, Pointer), one
// byte 0/1 (Bool), or a 32-bit little-endian byte count and the UTF-8 bytes (String).
namespace SnippetWire {
void WriteValue(std::vector<std::uint8_t>& out, const SnippetValue& value);
void WriteInt32(std::vector<std::uint8_t>& out, std::int32_t value);
void WriteInt64(std::vector<std::uint8_t>& out, std::int64_t value);
void WriteBool(std::vector<std::uint8_t>& out, bool value);
void WritePointer(std::vector<std::uint8_t>& out, const void* value);
void WriteString(std::vector<std::uint8_t>& out, std::string_view utf8);
}  // namespace SnippetWire

// UTF-8 ↔ UTF-16 for snippet texts.
hly::WString ToWide(std::string_view utf8);
hly::WString StringArgument(const SnippetValue& value);
std::vector<std::uint8_t> EncodeWideResult(hly::WStringView text);
std::string SnippetArgName(std::size_t index);

}  // namespace Keel::SnippetRuntime
