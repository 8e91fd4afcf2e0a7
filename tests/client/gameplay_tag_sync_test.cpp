// Gameplay tag fields between a component's tag-name list and the tag params of a character: the
// forced tags and parents, and the change rules of the read.
#include <gtest/gtest.h>

#include <Unreal/NameTypes.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/controls/ParameterSources.h"
#include "client/sync/GameplayTagSync.h"
#include "tests/client/ClientFixture.h"

namespace {

using Brig::Unreal::FGameplayTag;
using Brig::Unreal::FGameplayTagContainer;
using Hly::ECS::Systems::TagNameList;
using Quenby::Native::Container::NativeString256;
using TagSource = Keel::Control::ArrayRefParamSource<
    FGameplayTag, Keel::Control::GameplayTagsSource<Keel::Control::PtrSource<FGameplayTagContainer>>>;
using ParentSource = Keel::Control::ArrayRefParamSource<
    FGameplayTag, Keel::Control::ParentTagsSource<Keel::Control::PtrSource<FGameplayTagContainer>>>;
using TagParam = Keel::Control::ForcedCollectionParam<FGameplayTag, TagSource>;
using ParentParam = Keel::Control::ForcedCollectionParam<FGameplayTag, ParentSource>;

class GameplayTagSync : public hly::test::ClientFixture {
 protected:
  void TearDown() override {
    list_.Dispose();
    scratch_.Dispose();
    ClientFixture::TearDown();
  }
  static FGameplayTag Tag(const char16_t* name) { return {RC::Unreal::FName(name, RC::Unreal::FNAME_Add)}; }
  static std::vector<std::u16string> Names(const std::vector<FGameplayTag>& tags) {
    std::vector<std::u16string> names;
    for (const FGameplayTag& tag : tags) names.push_back(tag.TagName.ToString());
    return names;
  }
  void Fill(std::initializer_list<const char*> texts) {
    list_.Clear();
    for (const char* text : texts) list_.Add(NativeString256(text, true));
  }
  // The game's container now holds these tags; the param reads them.
  void GameHolds(std::vector<FGameplayTag> tags) {
    game_ = std::move(tags);
    container_.GameplayTags = {game_.data(), static_cast<std::int32_t>(game_.size()), static_cast<std::int32_t>(game_.size())};
    tags_.Refresh();
  }

  FGameplayTagContainer container_{};
  std::vector<FGameplayTag> game_;
  TagParam tags_{TagSource{{{&container_}}}, true};
  ParentParam parents_{ParentSource{{{&container_}}}, true};
  TagNameList list_{8, Quenby::Native::LowLevel::AllocatorKind::Cpp};
  TagNameList scratch_{8, Quenby::Native::LowLevel::AllocatorKind::Cpp};
};

TEST_F(GameplayTagSync, TheListForcesItsTagsAndEachParentOnce) {
  struct Case {
    std::initializer_list<const char*> list;
    std::vector<std::u16string> tags, parents;
  };
  const Case cases[] = {
      {{"A.B.C", "A.D"}, {u"A.B.C", u"A.D"}, {u"A.B", u"A"}},
      {{}, {}, {}},
      {{"Solo", "", ".Lead"}, {u"Solo", u"None", u".Lead"}, {}},  // an empty text is the engine's none name
  };
  for (bool fromApi : {false, true}) {
    for (const Case& c : cases) {
      Fill(c.list);
      Hly::ECS::Systems::CopyTagContainerToGame(list_, tags_, parents_, fromApi);
      EXPECT_EQ(Names(tags_.Forced), c.tags);
      EXPECT_EQ(Names(parents_.Forced), c.parents);
      EXPECT_TRUE(tags_.ForcedEngaged && parents_.ForcedEngaged);
      EXPECT_EQ(tags_.ForceOnce, fromApi);
      EXPECT_EQ(parents_.ForceOnce, fromApi);
    }
  }
}

TEST_F(GameplayTagSync, AFieldIsReadOnlyWhenTheGamesTagsChanged) {
  std::uint8_t dirty = 0;
  EXPECT_FALSE(Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3)) << "nothing read yet";
  GameHolds({Tag(u"Stance.Guard"), Tag(u"Stance.Low")});
  EXPECT_TRUE(Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3));
  EXPECT_EQ(dirty, 0x08);
  ASSERT_EQ(list_.Count(), 2);
  EXPECT_EQ(list_[1], NativeString256("Stance.Low", true));

  // Unchanged since the read before: the field stays, even when it no longer matches.
  dirty = 0;
  Fill({"Other"});
  GameHolds({Tag(u"Stance.Guard"), Tag(u"Stance.Low")});
  EXPECT_FALSE(Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3));
  EXPECT_EQ(list_.Count(), 1);
  // Changed to what the field holds already: nothing written, no bit.
  GameHolds({Tag(u"Other")});
  EXPECT_FALSE(Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3));
  EXPECT_EQ(dirty, 0);
  // A new order is a change.
  Fill({"B", "A"});
  GameHolds({Tag(u"A"), Tag(u"B")});
  EXPECT_TRUE(Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3));
  EXPECT_EQ(list_[0], NativeString256("A", true));
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// The animation system's six fields go through the same step: a first read has nothing read before
// it, so even an empty game list is a change and empties a field that still holds old tags.
TEST_F(GameplayTagSync, TheFirstReadIsAChangeEvenWhenTheGameHoldsNoTags) {
  std::uint8_t dirty = 0;
  Fill({"Stale"});
  GameHolds({});
  EXPECT_TRUE(Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3));
  EXPECT_EQ(list_.Count(), 0);
  EXPECT_EQ(dirty, 0x08);
  dirty = 0;
  Fill({"Stale"});
  GameHolds({});
  EXPECT_FALSE(Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3)) << "empty again: no change";
  EXPECT_EQ(dirty, 0);
}

// A tag name of 128 characters does not fit a record: the read refuses it with the plug-in's own text
// (the system's guard logs it), one of 127 fits.
TEST_F(GameplayTagSync, ATagNameBeyondTheRecordIsRefusedWithThePluginsText) {
  std::uint8_t dirty = 0;
  const std::u16string fits(127, u'T');
  GameHolds({Tag(fits.c_str())});
  EXPECT_TRUE(Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3));
  ASSERT_EQ(list_.Count(), 1);
  EXPECT_EQ(list_[0].length, 254);
  const std::u16string beyond = fits + u'x';
  GameHolds({Tag(beyond.c_str())});
  try {
    Hly::ECS::Systems::SyncTagFieldToData(tags_, list_, scratch_, dirty, 3);
    ADD_FAILURE() << "a 128-character tag name was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "wide byte sequence is too long for NativeString capacity: 254, length: 128, sequence: \"" +
                                         std::string(127, 'T') + "x\"");
  }
}

TEST_F(GameplayTagSync, WithoutALatestReadTheListIsEmptiedAndThatIsSaid) {
  Fill({"Kept"});
  Hly::ECS::Systems::CopyTagContainerToData(tags_, list_);
  EXPECT_EQ(list_.Count(), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{"0|[SYNC] No last values"});
  TagNameList uncreated;
  EXPECT_THROW(Hly::ECS::Systems::CopyTagContainerToGame(uncreated, tags_, parents_, false), std::exception);
}

}  // namespace
