/*
 * Copies text into fixed-size NativeString256 values, each tagged with its form and its length in
 * bytes. Both converters check the size before writing and throw rather than cut the text short.
 */
#include "client/ecs/NativeText.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace Hly::ECS {

using Quenby::Native::Container::NativeString256;

NativeString256 WideNativeString256(hly::WStringView text) {
  constexpr std::size_t kCapacity = NativeString256::Capacity;
  // The limit is in bytes, two per code unit: 127 units need 254 and pass, 128 need 256 and throw.
  // Passing also means the length fits its uint8_t.
  if (text.size() * 2 > kCapacity) {
    throw std::invalid_argument(
        fmt::format("wide byte sequence is too long for NativeString capacity: {}, length: {}, sequence: \"{}\"",
                    kCapacity, text.size(), hly::U8(text)));
  }
  NativeString256 out;
  out.length = static_cast<std::uint8_t>(text.size() * 2);
  out.form = NativeString256::Utf16;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint16_t>(text[i]);
    // Low byte first: 0x20AC is stored as AC 20.
    out.payload[2 * i] = static_cast<std::uint8_t>(unit & 0xFF);
    out.payload[2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  return out;
}

NativeString256 NarrowNativeString256(std::string_view bytes) {
  constexpr std::size_t kCapacity = NativeString256::Capacity;
  if (bytes.size() > kCapacity) {
    throw fmt::format_error(fmt::format("byte sequence is too long for NativeString capacity: {}, length: {}, sequence: \"{}\"",
                                        kCapacity, bytes.size(), bytes));
  }
  NativeString256 out;
  out.length = static_cast<std::uint8_t>(bytes.size());
  out.form = NativeString256::Utf8;
  // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.payload, bytes.data(), bytes.size());
  return out;
}

}  // namespace Hly::ECS
