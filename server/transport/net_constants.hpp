// Wire constants and enumerations of the reliable-UDP protocol the game client speaks (protocol 13).
// Numeric values are wire values or values the client's code compares against; never renumber.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace Halyard::Relay::Transport {

enum class DeliveryMethod : std::uint8_t {
  ReliableUnordered = 0,
  Sequenced = 1,
  ReliableOrdered = 2,
  ReliableSequenced = 3,
  Unreliable = 4,
};

// Low five bits of a packet's first byte.
enum class PacketProperty : std::uint8_t {
  Unreliable,
  Channeled,
  Ack,
  Ping,
  Pong,
  ConnectRequest,
  ConnectAccept,
  Disconnect,
  UnconnectedMessage,
  MtuCheck,
  MtuOk,
  Broadcast,
  Merged,
  ShutdownOk,
  PeerNotFound,
  InvalidProtocol,
  NatMessage,
  Empty,
};
inline constexpr int PacketPropertyCount = 18;

enum class DisconnectReason : std::uint8_t {
  ConnectionFailed,
  Timeout,
  HostUnreachable,
  NetworkUnreachable,
  RemoteConnectionClose,
  DisconnectPeerCalled,
  ConnectionRejected,
  InvalidProtocol,
  UnknownHost,
  Reconnect,
  PeerToPeerConnection,
  PeerNotFound,
};

enum class ConnectionState : std::uint8_t {
  Outgoing = 1 << 1,
  Connected = 1 << 2,
  ShutdownRequested = 1 << 3,
  Disconnected = 1 << 4,
  EndPointChange = 1 << 5,
};

namespace NetConstants {
inline constexpr int DefaultWindowSize = 64;
inline constexpr int HeaderSize = 1;
inline constexpr int ChanneledHeaderSize = 4;
inline constexpr int FragmentHeaderSize = 6;
inline constexpr int FragmentedHeaderTotalSize = ChanneledHeaderSize + FragmentHeaderSize;
inline constexpr int MaxSequence = 32768;
inline constexpr int HalfMaxSequence = MaxSequence / 2;
inline constexpr std::int32_t ProtocolId = 13;
inline constexpr int MaxUdpHeaderSize = 68;
inline constexpr int ChannelTypeCount = 4;
inline constexpr int MaxConnectionNumber = 4;
inline constexpr int MaxFragmentsInWindow = DefaultWindowSize / 2;
inline constexpr int FragmentedChannelsCount = 2;
// Probed in order; the first is where every connection starts.
inline constexpr std::array<int, 6> PossibleMtu = {
    1024, 1232 - MaxUdpHeaderSize, 1460 - MaxUdpHeaderSize,
    1472 - MaxUdpHeaderSize, 1492 - MaxUdpHeaderSize, 1500 - MaxUdpHeaderSize};
inline constexpr int InitialMtu = PossibleMtu[0];
inline constexpr int MaxPacketSize = PossibleMtu.back();
inline constexpr int MaxUnreliableDataSize = MaxPacketSize - HeaderSize;
// Bitfield of an ack: one bit per window slot (index = sequence % window) plus one spare byte.
inline constexpr int AckBitfieldSize = (DefaultWindowSize - 1) / 8 + 2;
inline constexpr int AckPacketSize = ChanneledHeaderSize + AckBitfieldSize;
// .NET ticks (100 ns) between 0001-01-01 and the Unix epoch.
inline constexpr std::int64_t UnixEpochTicks = 621355968000000000LL;
}  // namespace NetConstants

// Signed distance from `expected` to `number` on the 15-bit sequence circle.
constexpr int relativeSequenceNumber(int number, int expected) {
  return (number - expected + NetConstants::MaxSequence + NetConstants::HalfMaxSequence) %
             NetConstants::MaxSequence -
         NetConstants::HalfMaxSequence;
}

std::string_view toString(DisconnectReason reason) noexcept;
std::string_view toString(DeliveryMethod method) noexcept;

}  // namespace Halyard::Relay::Transport
