#include <gtest/gtest.h>

#include <vector>

#include "server/transport/fragment_assembler.hpp"

namespace Halyard::Relay::Transport {
namespace {

using V = std::vector<std::uint8_t>;
using R = FragmentAssembler::Result;

TEST(FragmentAssembler, CompletesOutOfOrderInPartOrder) {
  FragmentAssembler a;
  V out;
  EXPECT_EQ(a.add(9, 2, 3, 2, V{5, 6}, out), R::Incomplete);
  EXPECT_EQ(a.add(9, 0, 3, 2, V{1, 2}, out), R::Incomplete);
  EXPECT_EQ(a.add(9, 1, 3, 2, V{3, 4}, out), R::Complete);
  EXPECT_EQ(out, (V{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(a.heldMessages(), 0u);
  EXPECT_EQ(a.heldBytes(), 0u);
}

TEST(FragmentAssembler, DropsInconsistentFragments) {
  FragmentAssembler a;
  V out;
  ASSERT_EQ(a.add(1, 0, 3, 2, V{1}, out), R::Incomplete);
  EXPECT_EQ(a.add(1, 0, 3, 2, V{1}, out), R::Dropped);  // duplicate part
  EXPECT_EQ(a.add(1, 3, 3, 2, V{1}, out), R::Dropped);  // part beyond total
  EXPECT_EQ(a.add(1, 1, 4, 2, V{1}, out), R::Dropped);  // total changed
  EXPECT_EQ(a.add(1, 1, 3, 6, V{1}, out), R::Dropped);  // channel changed
  EXPECT_EQ(a.add(2, 0, 0, 2, V{1}, out), R::Dropped);  // zero total
  EXPECT_EQ(a.heldMessages(), 1u);
  EXPECT_EQ(a.add(1, 1, 3, 2, V{2}, out), R::Incomplete);
  EXPECT_EQ(a.add(1, 2, 3, 2, V{3}, out), R::Complete);
  EXPECT_EQ(out, (V{1, 2, 3}));
}

TEST(FragmentAssembler, MemoryFollowsReceivedBytesNotDeclaredTotals) {
  FragmentAssembler a({/*maxMessages*/ 2, /*maxHeldBytes*/ 10, /*partOverhead*/ 0, /*maxPartsPerMessage*/ 65535});
  V out;
  // A claimed total of 65535 parts costs nothing until parts arrive.
  EXPECT_EQ(a.add(1, 0, 65535, 2, V(4, 0), out), R::Incomplete);
  EXPECT_EQ(a.add(2, 0, 65535, 2, V(4, 0), out), R::Incomplete);
  EXPECT_EQ(a.add(3, 0, 2, 2, V(1, 0), out), R::Dropped);  // too many messages at once
  EXPECT_EQ(a.heldBytes(), 8u);
  // Over the byte budget: that message is abandoned and its bytes released.
  EXPECT_EQ(a.add(1, 1, 65535, 2, V(4, 0), out), R::Dropped);
  EXPECT_EQ(a.heldMessages(), 1u);
  EXPECT_EQ(a.heldBytes(), 4u);
}

TEST(FragmentAssembler, EmptyAndCountlessPartsCannotHoldMemory) {
  FragmentAssembler a;
  V out;
  EXPECT_EQ(a.add(1, 0, 3, 2, V{}, out), R::Dropped);  // an honest sender never sends an empty part
  const std::size_t maxParts = FragmentAssembler::Limits{}.maxPartsPerMessage;
  EXPECT_LT(maxParts, 65'535u);
  EXPECT_EQ(a.add(1, 0, static_cast<std::uint16_t>(maxParts + 1), 2, V{1}, out), R::Dropped);
  EXPECT_EQ(a.add(1, 0, static_cast<std::uint16_t>(maxParts), 2, V{1}, out), R::Incomplete);

  // 64 messages of one-byte parts: each part is charged its overhead, so the budget ends the
  // flood long before the parts a message may declare.
  for (std::uint16_t id = 2; id < 66; ++id)
    for (std::uint16_t part = 0; part < 4'000; ++part) a.add(id, part, static_cast<std::uint16_t>(maxParts), 2, V{1}, out);
  EXPECT_LE(a.heldBytes(), FragmentAssembler::Limits{}.maxHeldBytes);
  EXPECT_LT(a.heldMessages(), 64u);
}

TEST(FragmentAssembler, ARefusedMessageHoldsNothingAndItsLaterPartsAreRefused) {
  FragmentAssembler a;
  V out;
  // A part that came before the first (an unordered channel) is given back with the refusal.
  ASSERT_EQ(a.add(4, 2, 4, 2, V{7, 7}, out), R::Incomplete);
  a.refuse(4, 4, 2);
  EXPECT_EQ(a.heldMessages(), 0u);
  EXPECT_EQ(a.heldBytes(), 0u);
  EXPECT_EQ(a.add(4, 1, 4, 2, V{1}, out), R::Refused);
  EXPECT_EQ(a.add(4, 3, 4, 2, V{1}, out), R::Refused);
  EXPECT_EQ(a.heldMessages(), 0u);
  // Every part came: the id carries a new message again.
  EXPECT_EQ(a.add(4, 1, 2, 2, V{2}, out), R::Incomplete);
  EXPECT_EQ(a.add(4, 0, 2, 2, V{1}, out), R::Complete);
  EXPECT_EQ(out, (V{1, 2}));
  // A new first part under an id still refused starts a new message.
  a.refuse(5, 3, 2);
  EXPECT_EQ(a.add(5, 0, 2, 2, V{3}, out), R::Incomplete);
  EXPECT_EQ(a.add(5, 1, 2, 2, V{4}, out), R::Complete);
  EXPECT_EQ(out, (V{3, 4}));
}

}  // namespace
}  // namespace Halyard::Relay::Transport
