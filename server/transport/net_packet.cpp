/*
 * Turns the wire protocol's packets into structs and back, and checks them on the way in.
 * headerSize is the base of the checks: verify uses it to prove that a packet holds its fixed
 * header, and forEachMerged verifies each inner packet before handing it on. The request and
 * accept structs parse and write the same offsets, so a change on one side must be made on the
 * other. Nothing here keeps state between calls.
 */
#include "server/transport/net_packet.hpp"

#include <chrono>

namespace Halyard::Relay::Transport {

// Neither toString has a default case, so a compiler that warns about switches can point out an
// enumerator left without a name. A value cast from outside the enum falls through to "Unknown".
std::string_view toString(DisconnectReason reason) noexcept {
  switch (reason) {
    case DisconnectReason::ConnectionFailed: return "ConnectionFailed";
    case DisconnectReason::Timeout: return "Timeout";
    case DisconnectReason::HostUnreachable: return "HostUnreachable";
    case DisconnectReason::NetworkUnreachable: return "NetworkUnreachable";
    case DisconnectReason::RemoteConnectionClose: return "RemoteConnectionClose";
    case DisconnectReason::DisconnectPeerCalled: return "DisconnectPeerCalled";
    case DisconnectReason::ConnectionRejected: return "ConnectionRejected";
    case DisconnectReason::InvalidProtocol: return "InvalidProtocol";
    case DisconnectReason::UnknownHost: return "UnknownHost";
    case DisconnectReason::Reconnect: return "Reconnect";
    case DisconnectReason::PeerToPeerConnection: return "PeerToPeerConnection";
    case DisconnectReason::PeerNotFound: return "PeerNotFound";
  }
  return "Unknown";
}

std::string_view toString(DeliveryMethod method) noexcept {
  switch (method) {
    case DeliveryMethod::ReliableUnordered: return "ReliableUnordered";
    case DeliveryMethod::Sequenced: return "Sequenced";
    case DeliveryMethod::ReliableOrdered: return "ReliableOrdered";
    case DeliveryMethod::ReliableSequenced: return "ReliableSequenced";
    case DeliveryMethod::Unreliable: return "Unreliable";
  }
  return "Unknown";
}

namespace Packet {

// The smallest size a packet of this property may have. A Pong adds 10 bytes, a u16 sequence and
// an i64 time; properties without fixed fields need only the first byte.
int headerSize(PacketProperty property) noexcept {
  switch (property) {
    case PacketProperty::Channeled:
    case PacketProperty::Ack: return NetConstants::ChanneledHeaderSize;
    case PacketProperty::Ping: return NetConstants::HeaderSize + 2;
    case PacketProperty::Pong: return NetConstants::HeaderSize + 10;
    case PacketProperty::ConnectRequest: return ConnectRequestPacket::HeaderSize;
    case PacketProperty::ConnectAccept: return ConnectAcceptPacket::Size;
    case PacketProperty::Disconnect: return NetConstants::HeaderSize + 8;
    default: return NetConstants::HeaderSize;
  }
}

// Must hold before the field readers are used, since those check no length. A fragmented Channeled
// packet, for example, needs 4 + 6 = 10 bytes, exactly up to the end of fragmentsTotal.
bool verify(Bytes packet) noexcept {
  if (packet.empty()) return false;
  const int prop = packet[0] & 0x1F;
  // Five bits can hold 0 to 31, more than there are properties, so the range is checked before the
  // cast to the enum.
  if (prop >= PacketPropertyCount) return false;
  const auto header = static_cast<std::size_t>(headerSize(static_cast<PacketProperty>(prop)));
  if (packet.size() < header) return false;
  return !isFragmented(packet.data()) || packet.size() >= header + NetConstants::FragmentHeaderSize;
}

// Packets are visited as they are found, so those ahead of a malformed one have already been
// handled when this returns false.
bool forEachMerged(Bytes merged, const std::function<void(Bytes)>& visit) {
  std::size_t pos = NetConstants::HeaderSize;
  while (pos + 2 <= merged.size()) {
    const std::uint16_t size = readU16(merged.data() + pos);
    if (size == 0) return true;
    pos += 2;
    // Compared by subtraction: pos is at most merged.size() here, so the difference cannot wrap.
    if (merged.size() - pos < size) return false;
    const Bytes inner = merged.subspan(pos, size);
    if (!verify(inner)) return false;
    pos += size;
    visit(inner);
  }
  // A single leftover byte cannot hold a size and makes the packet malformed. With one inner
  // packet of 3 bytes, 1 + 2 + 3 = 6 bytes pass and 7 do not.
  return pos == merged.size();
}

}  // namespace Packet

std::int64_t utcTicksNow() noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A tick is 100 ns, and the constant moves the origin from the Unix epoch to that of .NET.
  return ns / 100 + NetConstants::UnixEpochTicks;
}

std::int32_t ConnectRequestPacket::protocolOf(Bytes packet) noexcept {
  return Packet::readI32(packet.data() + 1);
}

// targetAddress and data point into `packet`, so the result must not outlive it. protocolId is
// returned without being compared; that is left to the caller.
std::optional<ConnectRequestPacket> ConnectRequestPacket::parse(Bytes packet) noexcept {
  if (packet.size() < static_cast<std::size_t>(HeaderSize)) return std::nullopt;
  ConnectRequestPacket r;
  r.connectionNumber = Packet::connectionNumber(packet.data());
  if (r.connectionNumber >= NetConstants::MaxConnectionNumber) return std::nullopt;
  r.protocolId = protocolOf(packet);
  r.connectionTime = Packet::readI64(packet.data() + 5);
  r.peerId = Packet::readI32(packet.data() + 13);
  const std::size_t addrSize = packet[HeaderSize - 1];
  // 16 and 28 are the sizes of an IPv4 and an IPv6 socket address. With the 18 fixed bytes, the
  // shortest valid request is therefore 34 bytes long.
  if (addrSize != 16 && addrSize != 28) return std::nullopt;
  if (packet.size() < HeaderSize + addrSize) return std::nullopt;
  r.targetAddress = packet.subspan(HeaderSize, addrSize);
  r.data = packet.subspan(HeaderSize + addrSize);
  return r;
}

// The address length goes into one byte, and parse accepts only 16 or 28 there, so targetAddress
// must be set before writing.
std::vector<std::uint8_t> ConnectRequestPacket::write() const {
  std::vector<std::uint8_t> out(HeaderSize + targetAddress.size() + data.size());
  Packet::setProperty(out.data(), PacketProperty::ConnectRequest);
  Packet::setConnectionNumber(out.data(), connectionNumber);
  Packet::writeI32(out.data() + 1, protocolId);
  Packet::writeI64(out.data() + 5, connectionTime);
  Packet::writeI32(out.data() + 13, peerId);
  out[HeaderSize - 1] = static_cast<std::uint8_t>(targetAddress.size());
  if (!targetAddress.empty()) std::memcpy(out.data() + HeaderSize, targetAddress.data(), targetAddress.size());
  if (!data.empty()) std::memcpy(out.data() + HeaderSize + targetAddress.size(), data.data(), data.size());
  return out;
}

std::optional<ConnectAcceptPacket> ConnectAcceptPacket::parse(Bytes packet) noexcept {
  // An accept has no variable part, so the size must match exactly, not just reach the minimum.
  if (packet.size() != static_cast<std::size_t>(Size)) return std::nullopt;
  ConnectAcceptPacket a;
  a.connectionTime = Packet::readI64(packet.data() + 1);
  // The number is read from its own byte here, not from bits 5-6 of the first byte as in a
  // request; write leaves those bits zero.
  a.connectionNumber = packet[9];
  if (a.connectionNumber >= NetConstants::MaxConnectionNumber) return std::nullopt;
  if (packet[10] > 1) return std::nullopt;
  a.peerNetworkChanged = packet[10] == 1;
  a.peerId = Packet::readI32(packet.data() + 11);
  if (a.peerId < 0) return std::nullopt;
  return a;
}

std::array<std::uint8_t, ConnectAcceptPacket::Size> ConnectAcceptPacket::write() const noexcept {
  std::array<std::uint8_t, Size> out{};
  Packet::setProperty(out.data(), peerNetworkChanged ? PacketProperty::PeerNotFound : PacketProperty::ConnectAccept);
  Packet::writeI64(out.data() + 1, connectionTime);
  out[9] = connectionNumber;
  out[10] = peerNetworkChanged ? 1 : 0;
  Packet::writeI32(out.data() + 11, peerId);
  return out;
}

// The time and number name the connection being closed. The receiver compares both, so a late
// disconnect from an earlier connection does not match the current one.
std::vector<std::uint8_t> makeDisconnectPacket(std::int64_t connectTime, std::uint8_t connectionNumber,
                                               Bytes data) {
  std::vector<std::uint8_t> out(9 + data.size());
  Packet::setProperty(out.data(), PacketProperty::Disconnect);
  Packet::setConnectionNumber(out.data(), connectionNumber);
  Packet::writeI64(out.data() + 1, connectTime);
  if (!data.empty()) std::memcpy(out.data() + 9, data.data(), data.size());
  return out;
}

}  // namespace Halyard::Relay::Transport
