// The client plug-in registers each native mirror with its size; the managed side compares them at
// start-up, so a mirror of another size is a broken client. These are the sizes it registers.
#include <gtest/gtest.h>

#include <cstddef>

#include "server/game/components_iii_mirror.hpp"
#include "server/replication/scope_components_mirror.hpp"

namespace Hly::ECS::Components {
namespace {

struct MirrorSize {
  const char* name;
  std::size_t actual;
  std::size_t registered;
};

TEST(ComponentMirrorSizes, MatchTheRegisteredSizes) {
  const MirrorSize sizes[] = {
      {"AreaScopeComponent", sizeof(AreaScopeComponent), 260},
      {"TimeComponent", sizeof(TimeComponent), 16},
      {"TransformComponent", sizeof(TransformComponent), 20},
      {"VitalsComponent", sizeof(VitalsComponent), 28},
      {"WeatherComponent", sizeof(WeatherComponent), 12},
      {"WorldStateComponent", sizeof(WorldStateComponent), 32},
  };
  for (const MirrorSize& m : sizes) EXPECT_EQ(m.actual, m.registered) << m.name;
}

}  // namespace
}  // namespace Hly::ECS::Components
