/*
 * Writes and reads the message region's layout, with HeaderSize alone deciding where the payload
 * begins. TotalSize gives the size to allocate, WriteHeader fills the front, and Parse checks and
 * splits a received region.
 */
#include "overlay-child/src/PageMessage.h"

#include <cstring>

namespace Halyard::Cef::Child {

namespace PageMessage {

std::uint64_t HeaderSize(std::int32_t nameLength) {
  // Rounds the name up to a multiple of 8: length 5 gives 8 + 16 = 24, and length 9 gives 16 + 16
  // = 32.
  const auto n = static_cast<std::int64_t>(nameLength);
  return static_cast<std::uint64_t>(((n + 7) & ~std::int64_t{7}) + 16);
}

std::uint64_t TotalSize(std::uint32_t nameLength, std::uint64_t payloadSize) {
  return HeaderSize(static_cast<std::int32_t>(nameLength)) + payloadSize;
}

void WriteHeader(void* region, std::uint64_t requestId, std::uint32_t kind, std::string_view name) {
  const PageMessageHeader header{requestId, kind, static_cast<std::uint32_t>(name.size())};
  auto* bytes = static_cast<std::uint8_t*>(region);
  std::memcpy(bytes, &header, sizeof header);
  std::memcpy(bytes + sizeof header, name.data(), name.size());
}

bool Parse(const void* region, std::size_t size, PageMessageHeader& header, std::string_view& name,
           std::string_view& payload) {
  if (region == nullptr || size < sizeof(PageMessageHeader)) return false;
  std::memcpy(&header, region, sizeof header);
  // Read as signed, a length of 0x80000000 or more turns negative and fails the range check.
  const auto length = static_cast<std::int32_t>(header.nameLength);
  if (length < 1 || length > 64) return false;
  const std::uint64_t headerSize = HeaderSize(length);
  if (headerSize > size) return false;
  const auto* bytes = static_cast<const char*>(region);
  name = std::string_view(bytes + sizeof header, static_cast<std::size_t>(length));
  // A 30-byte region with a 5-byte name leaves 30 - 24 = 6 payload bytes; a region of exactly 24
  // leaves none.
  payload = std::string_view(bytes + headerSize, size - headerSize);
  return true;
}

}  // namespace PageMessage

bool IsValidMessageName(std::string_view name) { return !name.empty() && name.size() <= 64; }

}  // namespace Halyard::Cef::Child
