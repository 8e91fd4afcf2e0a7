// The texture seam check on the UE4SS stand-in: a texture object whose class reflects the three
// neighbours, its platform data and size accessors from the fake game image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"
#include "hly/text.h"
#include "overlay/src/unreal/EngineLayout.h"
#include "tests/overlay/OverlayParts.h"
#include "tests/overlay/StandinWorld.h"
#include "tests/support/game/FakeRhi.h"
#include "tests/support/game/GameImageBuilder.h"

namespace {

namespace ue = hly::standin::ue;
using namespace Halyard::Cef::Unreal;
using hly::test::FakeRhi;
using hly::test::GameImageBuilder;
using ::testing::Contains;
using ::testing::Not;
namespace U = RC::Unreal;

constexpr hly_wchar kPath[] = HLY_W("/Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser");

class Seam : public hly::test::StandinWorldTest {
 protected:
  Seam() {
    rhi_.emplace(image_);
    image_.Seal();
  }
  // The overlay texture asset as the game holds it, declaring `width` x `height`.
  void Deploy(std::int32_t width, std::int32_t height) {
    using K = ue::PropertyKind;
    auto* cls = world_.Class(world_.Package(u"/Script/Engine"), u"Texture2D", nullptr,
                             {{u"AssetUserData", K::Object, 0x100},
                              {u"FirstResourceMemMip", K::Int32, 0x1C8},
                              {u"ImportedSize", K::Int64, 0x1D0},
                              {u"Unreflected", K::UInt64, 0x1D8}});
    auto* texture = world_.Object(cls, u"T_HalyardBrowser", world_.Package(u"/Game/Mods/HalyardCef/T_HalyardBrowser"));
    const FakeRhi::TextureObject made = rhi_->MakeTexture(width, height);
    for (std::uint64_t offset : {0x110, 0x118, 0x1D8}) FieldAt(texture, offset) = FieldAt(made.texture, offset);
  }
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  std::optional<FakeRhi> rhi_;
};

TEST_F(Seam, PassesOnlyWhenReflectionOffsetsAndBothSizeRoutesAgree) {
  const std::string failed =
      "4|[CefSeam] FAILED. Nothing was written. Fix the address book before letting anything repoint this texture.";
  const std::string passed =
      "0|[CefSeam] PASSED. Reflection, our offsets and the engine's own accessors all agree; the seam is safe to write "
      "through.";
  struct Case {
    const char* what;
    std::int32_t width;
    std::uint32_t importedSizeAt;  // in the address book
    bool compareAuthoredSize;
    bool verdict;
    std::vector<std::string> mustSay;
  } cases[] = {
      {"as authored", 512, 0x1D0, true, true, {"0|[CefSeam]   ImportedSize : +0x1D0, as expected", passed}},
      {"a moved neighbour", 512, 0x1E0, true, false,
       {"4|[CefSeam]   ImportedSize : +0x1D0, but the address book says +0x1E0", failed}},
      {"presenting at another size, not compared", 1280, 0x1D0, false, true,
       {"0|[CefSeam] The texture is presenting, so it declares 1280x512 rather than the authored 512x512. That "
        "comparison is skipped; the routes above still decide this.",
        passed}},
      {"another size, compared", 1280, 0x1D0, true, false,
       {"4|[CefSeam] FAILED: the texture reports 1280x512, but the asset was authored at 512x512.", failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ue::Reset();
    ue::SetGameThread();
    Deploy(c.width, 512);
    UnrealEngineSettings layout = hly::test::FakeImageLayout(image_.Base());
    layout.offsetImportedSize = c.importedSizeAt;
    capture_.Clear();
    EXPECT_EQ(VerifyTextureSeam(layout, kPath, c.compareAuthoredSize), c.verdict);
    const auto lines = Lines();
    for (const auto& line : c.mustSay) EXPECT_THAT(lines, Contains(line));
    EXPECT_THAT(lines, Contains("0|[CefSeam] Resolved /Game/Mods/HalyardCef/T_HalyardBrowser.T_HalyardBrowser of class "
                                "Texture2D"));
    if (c.verdict) {
      EXPECT_THAT(lines, Not(Contains(failed)));
    }
  }
}

TEST_F(Seam, AMissingNeighbourOrNullPlatformDataFails) {
  using K = ue::PropertyKind;
  auto* cls = world_.Class(world_.Package(u"/Script/Engine"), u"Texture2D", nullptr,
                           {{u"AssetUserData", K::Object, 0x100}, {u"Unreflected", K::UInt64, 0x1D8}});
  world_.Object(cls, u"T_HalyardBrowser", world_.Package(u"/Game/Mods/HalyardCef/T_HalyardBrowser"));
  // Platform data null: the engine accessors of the fake read nothing either.
  const UnrealEngineSettings layout = hly::test::FakeImageLayout(image_.Base());
  EXPECT_FALSE(VerifyTextureSeam(layout, kPath, false));
  EXPECT_THAT(Lines(), Contains("4|[CefSeam]   FirstResourceMemMip : NOT FOUND in the class chain (expected +0x1C8)"));
  EXPECT_THAT(Lines(), Contains("4|[CefSeam] FAILED: platform data is null. Either the offset is wrong or the texture "
                                "has no running platform data."));
}

}  // namespace
