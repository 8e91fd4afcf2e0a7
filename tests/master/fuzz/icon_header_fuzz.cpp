// Feeds arbitrary bytes to the PNG, JPEG and WebP header readers and the icon checks: no read
// beyond the input, and an accepted icon always has a square side within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/master/server_icon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Halyard::Master;
  const std::span<const std::uint8_t> bytes(data, size);
  for (const auto& header : {ServerIconRules::ReadPng(bytes), ServerIconRules::ReadJpeg(bytes), ServerIconRules::ReadWebP(bytes)}) {
    if (header.Size && (header.Size->first <= 0 || header.Size->second <= 0)) std::abort();
    if (header.Size && !header.Format) std::abort();
  }
  const auto [problem, info] = ServerIconRules::Check(bytes);
  if ((problem == ServerIconProblem::None) != info.has_value()) std::abort();
  if (info && (info->Width != info->Height || info->Width < 64 || info->Width > 512)) std::abort();
  return 0;
}
