// The tables exchanged with the managed client at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Hly {

// Handed to the managed BindNative: blocks of {context, function pointers} at fixed offsets; the
// last 136 bytes are the overlay's native binding.
struct BindNativeTable {
  std::uint8_t Bytes[1424];
};
static_assert(sizeof(BindNativeTable) == 1424 && std::is_trivially_copyable_v<BindNativeTable>);

// Filled by the managed GetManagedBinding: the contexts typed methods take first.
struct ManagedBindingTable {
  void* AreaManager;
  void* EventManager;
  void* PolicyDirectory;
  void* AreaState;
  void* CellDiscovery;
  void* AlchemyFormSystem;
  void* SpellFormSystem;
  void* EnchantedItemFormSystem;
};
static_assert(sizeof(ManagedBindingTable) == 64 && offsetof(ManagedBindingTable, EventManager) == 8 &&
              offsetof(ManagedBindingTable, AreaState) == 24 && offsetof(ManagedBindingTable, EnchantedItemFormSystem) == 56);
static_assert(std::is_standard_layout_v<ManagedBindingTable> && std::is_trivially_copyable_v<ManagedBindingTable>);

inline constexpr std::size_t kReconnectStateSize = 258;

}  // namespace Hly
