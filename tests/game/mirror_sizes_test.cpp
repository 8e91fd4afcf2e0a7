// The client plug-in registers each native mirror with its size; the managed side compares them at
// start-up, so a mirror of another size is a broken client. These are the sizes it registers.
#include <gtest/gtest.h>

#include <cstddef>

#include "server/game/components_i_mirror.hpp"
#include "server/game/components_ii_mirror.hpp"
#include "server/game/components_iii_mirror.hpp"
#include "server/replication/scope_components_mirror.hpp"

namespace Hly::ECS::Components {
namespace {

// One row of the table: a label to print on failure, the size this build gives, and the size to
// hold it to. Keeping both sizes lets a failure print the two numbers.
struct MirrorSize {
  const char* name;
  std::size_t actual;
  // Written by hand as a literal, not computed from the type, so a change to a mirror's members
  // shows up as a mismatch instead of moving both sides together.
  std::size_t registered;
};

// sizeof counts padding, so reordering or realigning members can fail this with the same member
// list. Equal sizes do not prove equal offsets: two swapped fields of one type still pass.
TEST(ComponentMirrorSizes, MatchTheRegisteredSizes) {
  // A size is a multiple of the alignment, so the 5 given for FloraComponent and
  // PlayerActivityComponent holds only while they have byte alignment; one member aligned to 4
  // would round them up to 8.
  const MirrorSize sizes[] = {
      {"AiIntentComponent", sizeof(AiIntentComponent), 32},
      {"AiStateComponent", sizeof(AiStateComponent), 28},
      {"AlchemyFormComponent", sizeof(AlchemyFormComponent), 808},
      {"AnimationMovementComponent", sizeof(AnimationMovementComponent), 200},
      {"AnimationStateComponent", sizeof(AnimationStateComponent), 3368},
      {"AppearanceComponent", sizeof(AppearanceComponent), 2632},
      {"CharacterIdentityComponent", sizeof(CharacterIdentityComponent), 276},
      {"DialogueComponent", sizeof(DialogueComponent), 56},
      {"DifficultyComponent", sizeof(DifficultyComponent), 4},
      {"DroppedItemExtraDataComponent", sizeof(DroppedItemExtraDataComponent), 12},
      {"EffectsAttributesComponent", sizeof(EffectsAttributesComponent), 56},
      {"EnchantedItemFormComponent", sizeof(EnchantedItemFormComponent), 2936},
      {"EquipmentComponent", sizeof(EquipmentComponent), 48},
      {"FloraComponent", sizeof(FloraComponent), 5},
      {"JournalComponent", sizeof(JournalComponent), 56},
      {"MainCharacterComponent", sizeof(MainCharacterComponent), 4},
      {"ParentCellComponent", sizeof(ParentCellComponent), 12},
      {"PlayerActivityComponent", sizeof(PlayerActivityComponent), 5},
      {"QuiverComponent", sizeof(QuiverComponent), 8},
      {"ScalingComponent", sizeof(ScalingComponent), 8},
      {"SkillAttributesComponent", sizeof(SkillAttributesComponent), 56},
      {"SocialAttributesComponent", sizeof(SocialAttributesComponent), 56},
      {"SpellFormComponent", sizeof(SpellFormComponent), 40},
      {"SpokenTopicsComponent", sizeof(SpokenTopicsComponent), 32},
      {"StackCountComponent", sizeof(StackCountComponent), 8},
      {"TimeComponent", sizeof(TimeComponent), 16},
      {"TransformComponent", sizeof(TransformComponent), 20},
      {"VitalsComponent", sizeof(VitalsComponent), 28},
      {"WeatherComponent", sizeof(WeatherComponent), 12},
      {"WorldStateComponent", sizeof(WorldStateComponent), 32},
      {"AreaScopeComponent", sizeof(AreaScopeComponent), 260},
  };
  // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run names each mirror
  // that is off.
  for (const MirrorSize& m : sizes) EXPECT_EQ(m.actual, m.registered) << m.name;
}

}  // namespace
}  // namespace Hly::ECS::Components
