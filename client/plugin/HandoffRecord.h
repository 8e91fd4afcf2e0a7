// The 296-byte record one build of the plug-in hands the next across a hot reload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Hly {

struct HandoffRecord {
  std::uint32_t Size;              // always 296
  std::uint8_t Padding0[4];
  std::uint8_t LoaderHandoff[8];   // the managed runtime's hand-off state
  std::uint8_t Reconnect[258];     // the managed client's reconnect state, opaque here
  std::uint8_t Padding1[6];
  std::uint64_t OverlayHandle;
  std::uint32_t OverlayStatus;
  std::uint8_t Padding2[4];
};
static_assert(sizeof(HandoffRecord) == 296 && offsetof(HandoffRecord, LoaderHandoff) == 8 &&
              offsetof(HandoffRecord, Reconnect) == 16 && offsetof(HandoffRecord, OverlayHandle) == 280 &&
              offsetof(HandoffRecord, OverlayStatus) == 288);
static_assert(std::is_standard_layout_v<HandoffRecord> && std::is_trivially_copyable_v<HandoffRecord>);

inline constexpr std::uint32_t kHandoffRecordSize = 296;
inline constexpr std::uint32_t kOverlayStatusRuntimeNotInstalled = 2;

}  // namespace Hly
