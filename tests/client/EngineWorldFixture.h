// A client fixture over the UE4SS stand-in's world: a fake game image with the object array and the
// "/Script/Engine" package. A suite adds its own image entries in PlaceImage, before the image is sealed.
#pragma once

#include <optional>

#include "tests/client/ClientFixture.h"
#include "tests/support/game/GameImageBuilder.h"

namespace hly::test {

class EngineWorldFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    hly::standin::ue::Reset();
    hly::standin::ue::SetGameThread();
    image_.emplace(ImagePlacement::Anywhere);
    image_->ObjectArrayBlock();
    PlaceImage(*image_);
    image_->Seal();
    Keel::Core::g_GameBase = image_->Base();
    engine_ = build_.Package(u"/Script/Engine");
  }
  void TearDown() override {
    image_.reset();
    hly::standin::ue::Reset();
    ClientFixture::TearDown();
  }
  virtual void PlaceImage(GameImageBuilder&) {}

  hly::standin::ue::WorldBuilder build_;
  std::optional<GameImageBuilder> image_;
  RC::Unreal::UObject* engine_ = nullptr;
};

}  // namespace hly::test
