// Packet layout of the wire protocol. Every packet starts with one byte: property (bits 0-4),
// connection number (bits 5-6) and the fragmented flag (bit 7). Channeled and Ack packets follow it
// with a little-endian u16 sequence and a channel id; fragments add id, part and total (u16 each).
// Parsers take untrusted bytes: they check sizes first and never read past the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "server/transport/net_constants.hpp"

namespace Halyard::Relay::Transport {

using Bytes = std::span<const std::uint8_t>;

namespace Packet {

inline std::uint16_t readU16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::int32_t readI32(const std::uint8_t* p) noexcept {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::int64_t readI64(const std::uint8_t* p) noexcept {
  std::int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void writeU16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }
inline void writeI32(std::uint8_t* p, std::int32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void writeI64(std::uint8_t* p, std::int64_t v) noexcept { std::memcpy(p, &v, 8); }

inline PacketProperty property(const std::uint8_t* p) noexcept {
  return static_cast<PacketProperty>(p[0] & 0x1F);
}
inline std::uint8_t connectionNumber(const std::uint8_t* p) noexcept { return (p[0] & 0x60) >> 5; }
inline bool isFragmented(const std::uint8_t* p) noexcept { return (p[0] & 0x80) != 0; }
inline std::uint16_t sequence(const std::uint8_t* p) noexcept { return readU16(p + 1); }
inline std::uint8_t channelId(const std::uint8_t* p) noexcept { return p[3]; }
inline std::uint16_t fragmentId(const std::uint8_t* p) noexcept { return readU16(p + 4); }
inline std::uint16_t fragmentPart(const std::uint8_t* p) noexcept { return readU16(p + 6); }
inline std::uint16_t fragmentsTotal(const std::uint8_t* p) noexcept { return readU16(p + 8); }

inline void setProperty(std::uint8_t* p, PacketProperty v) noexcept {
  p[0] = static_cast<std::uint8_t>((p[0] & 0xE0) | static_cast<std::uint8_t>(v));
}
inline void setConnectionNumber(std::uint8_t* p, std::uint8_t n) noexcept {
  p[0] = static_cast<std::uint8_t>((p[0] & 0x9F) | ((n & 0x03) << 5));
}
inline void markFragmented(std::uint8_t* p) noexcept { p[0] |= 0x80; }
inline void setSequence(std::uint8_t* p, std::uint16_t v) noexcept { writeU16(p + 1, v); }
inline void setChannelId(std::uint8_t* p, std::uint8_t v) noexcept { p[3] = v; }

// Fixed header size of a property (ConnectRequest: the part before the address).
int headerSize(PacketProperty property) noexcept;

// A packet is well formed when its property is known and it holds at least its header (and the
// fragment header when flagged).
bool verify(Bytes packet) noexcept;

// Splits a Merged packet (u16 size + packet, repeated) into its packets. Stops at a zero size, at a
// size that runs past the end, or at a packet that does not verify; returns false in the latter two.
bool forEachMerged(Bytes merged, const std::function<void(Bytes)>& visit);

}  // namespace Packet

// .NET UTC ticks now: the connect time of a request and the time stamp of a pong.
std::int64_t utcTicksNow() noexcept;

struct ConnectRequestPacket {
  static constexpr int HeaderSize = 18;
  std::int32_t protocolId = NetConstants::ProtocolId;
  std::int64_t connectionTime = 0;
  std::uint8_t connectionNumber = 0;
  std::int32_t peerId = 0;
  Bytes targetAddress;  // serialized socket address, 16 or 28 bytes
  Bytes data;           // the application's request data

  // Views into `packet`; nullopt when malformed (connection number, address size, truncation).
  static std::optional<ConnectRequestPacket> parse(Bytes packet) noexcept;
  static std::int32_t protocolOf(Bytes packet) noexcept;  // requires size >= HeaderSize
  std::vector<std::uint8_t> write() const;
};

struct ConnectAcceptPacket {
  static constexpr int Size = 15;
  std::int64_t connectionTime = 0;
  std::uint8_t connectionNumber = 0;
  std::int32_t peerId = 0;
  bool peerNetworkChanged = false;

  static std::optional<ConnectAcceptPacket> parse(Bytes packet) noexcept;
  // Written as ConnectAccept, or as PeerNotFound (same 15 bytes, network-changed flag set) for the
  // address-change answer.
  std::array<std::uint8_t, Size> write() const noexcept;
};

// Disconnect: header, connect time (i64), then the application's data.
std::vector<std::uint8_t> makeDisconnectPacket(std::int64_t connectTime, std::uint8_t connectionNumber,
                                               Bytes data);

}  // namespace Halyard::Relay::Transport
