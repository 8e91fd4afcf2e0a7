#include "client/ecs/NetworkIdRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Hly::ECS::NetworkId;
using Hly::ECS::Registry::NativeNetworkIdRegistry;
using Record = NativeNetworkIdRegistry::PublishedRecord;

const void* Actor(std::uint64_t key) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(key)); }

void PublishThroughBinding(NativeNetworkIdRegistry& registry, const std::vector<Record>& records) {
  NativeNetworkIdRegistry::NativeBinding binding{};
  registry.GetNativeBinding(binding);
  ASSERT_EQ(binding.Context, &registry);
  binding.Publish(binding.Context, records.data(), static_cast<std::int32_t>(records.size()));
}

TEST(NetworkIdRegistry, LooksUpTheLatestPublicationOnly) {
  NativeNetworkIdRegistry registry;
  NetworkId id{0xAAAAAAAA, 0xBBBB};
  std::uint16_t owner = 0xCCCC;
  EXPECT_FALSE(registry.Find(Actor(0x1000), &id)) << "nothing published yet";
  EXPECT_FALSE(registry.FindOwner(nullptr, &owner));

  // A later record with the same key wins; key 0 is skipped.
  PublishThroughBinding(registry, {{0x1000, 7, 1, 2}, {0, 99, 9, 9}, {0x1000, 8, 3, 4}, {0x2000, 11, 5, 6}});
  ASSERT_TRUE(registry.Find(Actor(0x1000), &id));
  EXPECT_EQ(id.Id, 8u);
  EXPECT_EQ(id.Creator, 3u);
  ASSERT_TRUE(registry.FindOwner(Actor(0x2000), &owner));
  EXPECT_EQ(owner, 6u);
  EXPECT_FALSE(registry.Find(Actor(0), &id));
  EXPECT_FALSE(registry.Find(nullptr, &id));

  PublishThroughBinding(registry, {{0x2000, 12, 5, 6}});
  EXPECT_FALSE(registry.FindOwner(Actor(0x1000), &owner)) << "an actor the latest publication does not list is gone";
  NativeNetworkIdRegistry::Publish(&registry, nullptr, 3);  // no records: empty
  EXPECT_FALSE(registry.FindOwner(Actor(0x2000), &owner));
  NativeNetworkIdRegistry::Publish(&registry, nullptr, -1);
  EXPECT_FALSE(registry.FindOwner(Actor(0x2000), &owner));
}

TEST(NetworkIdRegistry, LookupsWriteOnlyTheirOwnBytes) {
  NativeNetworkIdRegistry registry;
  PublishThroughBinding(registry, {{0x1000, 0x01020304, 0x0506, 0x0708}});
  unsigned char out[8];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_TRUE(registry.Find(Actor(0x1000), reinterpret_cast<NetworkId*>(out)));
  const unsigned char expectedId[8] = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(out, expectedId, 8), 0);
  std::memset(out, 0xEE, sizeof out);
  ASSERT_TRUE(registry.FindOwner(Actor(0x1000), reinterpret_cast<std::uint16_t*>(out)));
  const unsigned char expectedOwner[8] = {0x08, 0x07, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(out, expectedOwner, 8), 0);
}

// Readers on other threads never see a half-built map: every snapshot maps both keys consistently.
TEST(NetworkIdRegistry, ReadersRunBesideThePublisher) {
  NativeNetworkIdRegistry registry;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        NetworkId id{};
        std::uint16_t owner = 0;
        if (registry.Find(Actor(0x10), &id) && id.Id != id.Creator) torn.fetch_add(1);
        if (registry.FindOwner(Actor(0x20), &owner) && owner == 0) torn.fetch_add(1);
      }
    });
  }
  for (std::uint16_t round = 1; round < 2000; ++round) {
    std::vector<Record> records;
    for (std::uint64_t k = 1; k <= 64; ++k) records.push_back({k * 0x10, round, round, round});
    NativeNetworkIdRegistry::Publish(&registry, records.data(), static_cast<std::int32_t>(records.size()));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
