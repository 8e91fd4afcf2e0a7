// The world state sync system over the real world state control on the fake older engine: flags
// compared by position, written once per change, all again after a session reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/controls/WorldStateControl.h"
#include "client/sync/WorldStateSync.h"
#include "tests/client/KsrWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace world_state_sync_test {

using Hly::ECS::WorldFlagEntry;
using Quenby::Native::LowLevel::AllocatorKind;

WorldFlagEntry Flag(const char* name, float value) {
  return {Quenby::Native::Container::NativeString64(name, false), value};
}

class WorldStateSyncTest : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    KsrWorldFixture::SetUp();
    state_._flags = {0, AllocatorKind::Cpp};
  }
  void TearDown() override {
    state_._flags.Dispose();
    KsrWorldFixture::TearDown();
  }
  // One update and the frame that applies it: the globals written, as "name = value".
  std::vector<std::string> Run(std::vector<WorldFlagEntry> flags) {
    state_._flags.Clear();
    for (const WorldFlagEntry& f : flags) state_._flags.Add(f);
    ClearLines();
    Hly::ECS::MetadataComponent metadata{};
    sync_.Update(&metadata, &state_, 0);
    Frames();
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      const std::string prefix = "0|[WorldState] ";
      if (line.rfind(prefix, 0) == 0 && line.find(" = ") != std::string::npos) {
        out.push_back(line.substr(prefix.size(), line.find(" (formId") - prefix.size()));
      }
    }
    return out;
  }

  hly::test::FakeControls controls_;
  std::uint8_t resetFlag_ = 0;
  bool wired_ = [this] {
    controls_.GameFlowControl.OnCreateSessionResetFlag = [this] { return &resetFlag_; };
    return true;
  }();
  Keel::Control::WorldStateControl world_{gate_, controls_.GameFlowControl};
  Hly::ECS::Systems::WorldStateSyncSystem sync_{world_, controls_.GameFlowControl};
  Hly::ECS::WorldStateComponent state_{};
};

TEST_F(WorldStateSyncTest, FlagsAreWrittenOncePerChangeComparedByPosition) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Run({Flag("GateOpen", 1), Flag("BellsRung", 3), Flag("Tide", 0.5f)}),
            (V{"GateOpen = 1", "BellsRung = 3", "Tide = 0.5"}));
  EXPECT_EQ(Run({Flag("GateOpen", 1), Flag("BellsRung", 3), Flag("Tide", 0.5f)}), V{});
  EXPECT_EQ(Run({Flag("GateOpen", 1), Flag("BellsRung", 4), Flag("Tide", 0.5f)}), V{"BellsRung = 4"});
  EXPECT_EQ(Run({Flag("BellsRung", 4), Flag("GateOpen", 1), Flag("Tide", 0.5f)}), (V{"BellsRung = 4", "GateOpen = 1"}));
  // Shrinking writes nothing; growing back compares with the old third entry.
  EXPECT_EQ(Run({Flag("BellsRung", 4), Flag("GateOpen", 1)}), V{});
  EXPECT_EQ(Run({Flag("BellsRung", 4), Flag("GateOpen", 1), Flag("Tide", 0.5f)}), V{});
  // Unused name bytes count.
  WorldFlagEntry dirty = Flag("Tide", 0.5f);
  dirty.Name.payload[40] = 'x';
  EXPECT_EQ(Run({Flag("BellsRung", 4), Flag("GateOpen", 1), dirty}), V{"Tide = 0.5"});
  // After a session reset every flag is written again.
  resetFlag_ = 1;
  EXPECT_EQ(Run({Flag("BellsRung", 4), Flag("GateOpen", 1)}), (V{"BellsRung = 4", "GateOpen = 1"}));
  EXPECT_EQ(resetFlag_, 0);
}

}  // namespace world_state_sync_test
