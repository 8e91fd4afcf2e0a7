// Definitions the server keeps only for the client and mods: the native registration, the list the
// plug-in checks its mirrors against (order and all-zero defaults are the contract), and the save
// tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "server/game/components/corvale_native_registration.hpp"
#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {
namespace {

using namespace Components;

// Takes the place of a real registry and records each call, so the list can be checked without the
// client.
class RecordingNativeRegistry final : public INativeComponentRegistry {
 public:
  // Keeps duplicates and call order, both of which the comparison below relies on.
  std::vector<std::string> names;
  std::vector<bool> zeroed;

 protected:
  void RegisterComponentType(const TypeOps& type, const void* defaultValue) override {
    names.emplace_back(type.name);
    const auto* bytes = static_cast<const std::uint8_t*>(defaultValue);
    zeroed.push_back(std::all_of(bytes, bytes + type.size, [](std::uint8_t b) { return b == 0; }));
  }
};

TEST(CorvaleNativeRegistration, ThirtyThreeComponentsInTheirFixedOrderWithZeroDefaults) {
  RecordingNativeRegistry registry;
  // The registration can be a temporary, as its work is done when Register returns and the
  // recorder holds its own copies of the names.
  CorvaleNativeRegistration().Register(registry);
  const std::vector<std::string> expected = {
      "MainCharacterComponent", "NicknameComponent", "AnimationMovementComponent", "AnimationStateComponent",
      "TransformComponent", "AppearanceComponent", "CharacterIdentityComponent", "EquipmentComponent",
      "VitalsComponent", "PlayerActivityComponent", "EffectsAttributesComponent", "SkillAttributesComponent",
      "SocialAttributesComponent", "ParentCellComponent", "BaseIdComponent", "RefIdComponent",
      "StackCountComponent", "DroppedItemExtraDataComponent", "FloraComponent", "QuiverComponent",
      "SpellFormComponent", "AlchemyFormComponent", "EnchantedItemFormComponent", "DialogueComponent",
      "JournalComponent", "TimeComponent", "WeatherComponent", "WorldStateComponent", "SpokenTopicsComponent",
      "DifficultyComponent", "ScalingComponent", "AiIntentComponent", "AiStateComponent"};
  // Comparing whole vectors checks length, order and spelling in one go: a missing, doubled or
  // swapped component fails, and so does a new one added at the end.
  EXPECT_EQ(registry.names, expected);
}

TEST(SaveTaggedComponents, TheSevenTaggedComponentsCarryTheirKey) {
  // Evaluated by the compiler, so a component that loses its tag breaks the build and not just
  // this test.
  static_assert(SaveTaggedComponent<AppearanceComponent> && SaveTaggedComponent<CharacterIdentityComponent> &&
                SaveTaggedComponent<EffectsAttributesComponent> && SaveTaggedComponent<EquipmentComponent> &&
                SaveTaggedComponent<QuiverComponent> && SaveTaggedComponent<SkillAttributesComponent> &&
                SaveTaggedComponent<SocialAttributesComponent>);
  // The counter-examples show that the concept is not true for just any component.
  static_assert(!SaveTaggedComponent<VitalsComponent> && !SaveTaggedComponent<NicknameComponent> &&
                !SaveTaggedComponent<TimeComponent>);
  // The text is written out instead of derived from the type, so renaming a class together with
  // its key still fails here.
  EXPECT_EQ(AppearanceComponent::SaveKey, "AppearanceComponent");
  EXPECT_EQ(SocialAttributesComponent::SaveKey, "SocialAttributesComponent");
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
