// The block the managed client publishes the session into: the local player, the session's players
// and two values it keeps for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/native_list.hpp"

namespace Hly {

struct SessionStateBlock {
  std::uint16_t LocalPlayerId;  // 0 while not in a session
  std::uint8_t Reserved0[2];
  std::uint32_t ManagedValue;
  std::uint8_t Reserved1[8];
  Quenby::Native::Container::NativeList<std::uint16_t> PlayerIds;  // entries of 0 are ignored
  Quenby::Native::Container::NativeList<std::uint64_t> ManagedValues;

  // The binding-table block: the addresses of the four fields.
  struct NativeBinding {
    void* LocalPlayerId;
    void* ManagedValue;
    void* PlayerIds;
    void* ManagedValues;
  };

  // Zeroed, both lists created empty with capacity 16 and kind Cpp.
  void Create();
  void Dispose();
  void GetNativeBinding(NativeBinding& out) noexcept;
  std::uint16_t ReadLocalPlayerId() const noexcept { return LocalPlayerId; }
};
static_assert(sizeof(SessionStateBlock) == 64 && offsetof(SessionStateBlock, ManagedValue) == 4 &&
              offsetof(SessionStateBlock, PlayerIds) == 16 && offsetof(SessionStateBlock, ManagedValues) == 40);
static_assert(sizeof(SessionStateBlock::NativeBinding) == 32);

struct SessionPlayer {
  std::uint16_t Id;
  bool Local;
  bool operator==(const SessionPlayer&) const = default;
};

// Connected: a local player is set.
bool IsConnected(const SessionStateBlock& block);
// Every non-zero id of the list, plus the local player when set and not listed. Throws
// "NativeList is not created" when the list has no storage.
std::vector<SessionPlayer> ReadPlayers(const SessionStateBlock& block);

// Owns the block for the composition root.
class SessionState {
 public:
  SessionState() { Block.Create(); }
  ~SessionState() { Block.Dispose(); }
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;
  SessionStateBlock Block;
};

}  // namespace Hly
