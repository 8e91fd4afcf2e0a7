// First byte of every relay packet. Codes 0-149 are client RPC events, 150-242 server RPC events.
#pragma once

#include <cstdint>

namespace Halyard::Relay {

enum class RelayMessageCode : std::uint8_t {
  HandshakeConnected = 255,
  RequestAreaEvent = 254,
  AreaEvent = 253,
  OtherPlayerConnectionEvent = 252,
  OtherPlayerAreaEvent = 251,
  EcsDelta = 250,
  EcsSnapshot = 249,
  EcsCreateEntity = 248,
  EcsDeleteEntity = 247,
  EcsChangeOwnership = 246,
  RequestSetActiveCellsEvent = 245,
  EcsChangeScope = 244,
  EcsInternedStrings = 243,
};

inline constexpr std::uint8_t LastClientRpcCode = 149;
inline constexpr std::uint8_t FirstServerRpcCode = 150;
inline constexpr std::uint8_t LastServerRpcCode = 242;

}  // namespace Halyard::Relay
