// The region layout of "halyard.page" and "halyard.host": a 16-byte header (request id, kind, name
// length), the UTF-8 name padded to a multiple of 8, then the payload to the end of the region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Halyard::Cef::Child {

enum class PageMessageKind : std::uint32_t { Text = 0, Bytes = 1, JsonArguments = 2 };

struct PageMessageHeader {
  std::uint64_t requestId;
  std::uint32_t kind;
  std::uint32_t nameLength;
};
static_assert(sizeof(PageMessageHeader) == 16);

namespace PageMessage {

std::uint64_t HeaderSize(std::int32_t nameLength);
std::uint64_t TotalSize(std::uint32_t nameLength, std::uint64_t payloadSize);
void WriteHeader(void* region, std::uint64_t requestId, std::uint32_t kind, std::string_view name);
// Views point into the region and are valid while it is held.
bool Parse(const void* region, std::size_t size, PageMessageHeader& header, std::string_view& name,
           std::string_view& payload);

}  // namespace PageMessage

// 1 to 64 UTF-8 bytes; nothing else about the characters is checked.
bool IsValidMessageName(std::string_view name);

}  // namespace Halyard::Cef::Child
