// Traffic counters, per peer and per endpoint. Written by the network thread, read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace Halyard::Relay::Transport {

// Keeps six independent atomic totals that the add methods raise and the getters load, with no
// lock. Relaxed order is enough because each total stands alone and no other data is published
// through it. Values read together are therefore not a snapshot: a reader can see a packet counted
// before its bytes are.
class NetStatistics {
 public:
  std::uint64_t PacketsSent() const noexcept { return packetsSent_.load(std::memory_order_relaxed); }
  std::uint64_t PacketsReceived() const noexcept { return packetsReceived_.load(std::memory_order_relaxed); }
  std::uint64_t BytesSent() const noexcept { return bytesSent_.load(std::memory_order_relaxed); }
  std::uint64_t BytesReceived() const noexcept { return bytesReceived_.load(std::memory_order_relaxed); }
  std::uint64_t PacketLoss() const noexcept { return packetLoss_.load(std::memory_order_relaxed); }
  // Datagrams thrown away as malformed, truncated, oversized, of another protocol or unexpected.
  std::uint64_t PacketsDropped() const noexcept { return packetsDropped_.load(std::memory_order_relaxed); }
  std::uint64_t PacketLossPercent() const noexcept {
    // Loaded once, so the value tested for zero is the one divided by, even if Reset runs in
    // between.
    const auto sent = PacketsSent();
    // Integer division rounds down: 3 lost of 200 sent gives 300 / 200 = 1.
    return sent == 0 ? 0 : PacketLoss() * 100 / sent;
  }

  void addSent(std::uint64_t bytes) noexcept {
    packetsSent_.fetch_add(1, std::memory_order_relaxed);
    bytesSent_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void addReceived(std::uint64_t bytes) noexcept {
    packetsReceived_.fetch_add(1, std::memory_order_relaxed);
    bytesReceived_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void addLoss(std::uint64_t n) noexcept { packetLoss_.fetch_add(n, std::memory_order_relaxed); }
  void addDropped() noexcept { packetsDropped_.fetch_add(1, std::memory_order_relaxed); }
  // Six separate stores, not one step: an add running meanwhile can survive in one counter and be
  // cleared from its partner.
  void Reset() noexcept {
    packetsSent_ = 0;
    packetsReceived_ = 0;
    bytesSent_ = 0;
    bytesReceived_ = 0;
    packetLoss_ = 0;
    packetsDropped_ = 0;
  }

 private:
  std::atomic<std::uint64_t> packetsSent_{0};
  std::atomic<std::uint64_t> packetsReceived_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<std::uint64_t> bytesReceived_{0};
  std::atomic<std::uint64_t> packetLoss_{0};
  std::atomic<std::uint64_t> packetsDropped_{0};
};

}  // namespace Halyard::Relay::Transport
