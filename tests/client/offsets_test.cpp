/*
 * Checks the client's offset table against a separately typed one in both directions, so a
 * missing, extra or differing entry fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/engine/game/GameOffsets.h"

namespace {

// The test's own transcription, typed separately from the client's table.
const std::map<std::string, std::uint64_t> kTranscribed = {
#define HLY_TRANSCRIBED_OFFSET(name, offset) {#name, offset},
#include "tests/support/game/TranscribedOffsets.inc"
#undef HLY_TRANSCRIBED_OFFSET
};

TEST(GameOffsets, ClientTableMatchesTheIndependentTranscriptionNameByName) {
  std::map<std::string, std::uint64_t> client;
  for (const auto& e : Keel::Game::Offsets::kAll) {
    // A map would silently keep the first of two equal names, so the emplace result is checked.
    EXPECT_TRUE(client.emplace(std::string(e.name), e.offset).second) << "duplicate " << e.name;
  }
  for (const auto& [name, offset] : kTranscribed) {
    auto it = client.find(name);
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(it, client.end()) << name << " missing from the client's table";
    EXPECT_EQ(it->second, offset) << name;
  }
  // Catches client-only names, which the loop above never looks up.
  for (const auto& [name, offset] : client) EXPECT_TRUE(kTranscribed.count(name)) << name << " not transcribed";
}

}  // namespace
