// The field descriptor tables of the game components: every table has one descriptor per field, in
// declaration order, with bit index k, the field's value type, and a changed-from-API test that
// reads bit k of the component's own API mask in its full width.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "server/game/components_iii.hpp"
#include "tests/replication/component_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components {
namespace {

using Api::Mapping::Data::Field;
using Quenby::Native::Container::NativeList;
using Testing::FakeChangeTrackingStore;
using Values::WorldFlagEntry;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;
using PlayerId = Api::Idents::PlayerId;

// A descriptor with the value type the table lists; another type fails to compile.
template <class TValue, class C, class X>
constexpr const Field<C, X>& typed(const Field<C, X>& descriptor) {
  static_assert(std::is_same_v<TValue, X>, "value type of the descriptor");
  return descriptor;
}

template <class C>
using MaskOf = decltype(C::_apiMask);

// Count, bit indexes in order, and each test against a mask holding only its bit and against one
// holding every other bit.
template <class C, class... X>
void expectTable(const Field<C, X>&... descriptors) {
  static_assert((std::is_trivially_copyable_v<Field<C, X>> && ...), "descriptors are plain values");
  EXPECT_EQ(static_cast<int>(sizeof...(X)), C::FieldCountValue) << C::ComponentName;
  int k = 0;
  (
      [&] {
        EXPECT_EQ(descriptors.BitIndex, k) << C::ComponentName;
        C c{};
        c._apiMask = static_cast<MaskOf<C>>(MaskOf<C>{1} << k);
        EXPECT_TRUE(descriptors.IsChangedFromApi(c)) << C::ComponentName << " bit " << k;
        c._apiMask = static_cast<MaskOf<C>>(~c._apiMask);
        EXPECT_FALSE(descriptors.IsChangedFromApi(c)) << C::ComponentName << " bit " << k;
        ++k;
      }(),
      ...);
}

TEST(FieldDescriptorTables, TransformToWorldState) {
  using T = TransformComponent::Fields;
  expectTable(typed<Vector3>(T::Position), typed<float>(T::Rotation));

  using V = VitalsComponent::Fields;
  expectTable(typed<float>(V::Hp), typed<float>(V::Magicka), typed<float>(V::Fatigue), typed<float>(V::HpBase),
              typed<float>(V::MagickaBase), typed<float>(V::FatigueBase));

  using S = SummonedByComponent::Fields;
  expectTable(typed<PlayerId>(S::Requester), typed<PlayerId>(S::MasterPlayer), typed<std::uint32_t>(S::MasterRefId),
              typed<std::uint32_t>(S::RequestId), typed<bool>(S::Expires), typed<std::int64_t>(S::ExpiresAtMs));

  using Ti = TimeComponent::Fields;
  expectTable(typed<float>(Ti::GameHour), typed<float>(Ti::GameDaysPassed), typed<float>(Ti::TimeScale));

  using W = WeatherComponent::Fields;
  expectTable(typed<FormId>(W::WeatherFormId), typed<float>(W::TransitionRatio));

  expectTable(typed<NativeList<WorldFlagEntry>>(WorldStateComponent::Fields::Flags));
}

// ---------------------------------------------------------------------------------------------
// What a write through a descriptor does is what the component's own members do.

TEST(FieldDescriptorBehaviour, SettersFollowTheComponentsChangeTests) {
  const auto& fatigueBase = VitalsComponent::Fields::FatigueBase;
  VitalsComponent v;
  v._fatigueBase = 50;
  fatigueBase.Setter(v, 50.05f);
  EXPECT_EQ(v._dirtyMask, 0) << "within the float threshold";
  EXPECT_FALSE(fatigueBase.IsChangedFromApi(v));
  fatigueBase.Setter(v, 60);
  EXPECT_EQ(v._dirtyMask, 32);
  EXPECT_EQ(v._apiMask, 0) << "a plain write marks the API bit only under a tracking context";
  fatigueBase.SetterFromApi(v, 70, 1);
  EXPECT_EQ(v._dirtyMask, 32);
  EXPECT_EQ(v._apiMask, 32);
  EXPECT_TRUE(fatigueBase.IsChangedFromApi(v));
  EXPECT_EQ(fatigueBase.Getter(v), 70.0f);

  // The angle keeps float as its value type and its own threshold.
  const auto& rotation = TransformComponent::Fields::Rotation;
  TransformComponent t;
  t._rotation = 359.95f;
  rotation.Setter(t, 0);
  EXPECT_EQ(t._dirtyMask, 0);
  rotation.Setter(t, 90);
  EXPECT_EQ(rotation.Getter(t), 90.0f);
  EXPECT_EQ(t._dirtyMask, 2);

  const auto& expires = SummonedByComponent::Fields::Expires;
  SummonedByComponent s;
  expires.Setter(s, true);
  EXPECT_EQ(s._expires, 1);
  EXPECT_EQ(s._dirtyMask, 16);
  s.ClearDirty();
  expires.Setter(s, true);
  EXPECT_EQ(s._dirtyMask, 0);
}

TEST(FieldDescriptorBehaviour, ApiSetterStampsTheEntitysTickEvenWithoutChange) {
  FakeChangeTrackingStore store;
  auto& ticks = store.add<WeatherComponent::ChangeComponent>(42);
  WeatherComponent w;
  w._weatherFormId = FormId(9);
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(100, 77, &store);
    WeatherComponent::Fields::WeatherFormId.SetterFromApi(w, FormId(9), 42);
  }
  EXPECT_EQ(w._dirtyMask, 0);
  EXPECT_EQ(w._apiMask, 0);
  EXPECT_EQ(ticks.WeatherFormIdLastChanged, 77u);
  EXPECT_EQ(ticks.TransitionRatioLastChanged, 0u);
}

TEST(FieldDescriptorBehaviour, ListDescriptorSharesTheStoredHandle) {
  const auto& flags = WorldStateComponent::Fields::Flags;
  WorldStateComponent never{};
  const NativeList<WorldFlagEntry> handle = flags.Getter(never);
  EXPECT_FALSE(handle.IsCreated()) << "no check, no error";

  NativeList<WorldFlagEntry> uncreated;
  WorldStateComponent c{};
  c.Init(AllocatorKind::Cpp);
  WorldFlagEntry entry;
  entry.Value = 3;
  c.AddFlags(entry);
  c.ClearDirty();
  try {
    flags.Setter(c, uncreated);
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "NativeList is not created");
  }
  try {
    flags.SetterFromApi(c, uncreated, 1);
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "NativeList is not created");
  }
  EXPECT_EQ(c.FlagsCount(), 1) << "the stored list keeps its contents";
  EXPECT_EQ(c._dirtyMask, 0);
  EXPECT_EQ(c._apiMask, 0);

  const NativeList<WorldFlagEntry> shared = flags.Getter(c);
  EXPECT_EQ(shared.Data(), c._flags.Data()) << "the elements are not copied";
  flags.Setter(c, shared);
  EXPECT_EQ(c._dirtyMask, 0) << "the component's own list";
  c.Dispose();
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components
