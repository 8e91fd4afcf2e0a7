// A client fixture over the fake image and the fake older engine, with a gate whose jobs run on the
// KSR thread's frames. Every engine function must have been called from that thread.
#pragma once

#include <array>
#include <optional>
#include <thread>

#include "client/engine/game/GameModule.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace hly::test {

class KsrWorldFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    image_.emplace(GameImageBuilder::DefaultPlacement());
    engine_.emplace(*image_);
    BeforeEngineInstall();
    engine_->Install();
    engine_->InstallWorldForms();
    engine_->InstallHud();
    PlaceImage(*image_);
    image_->Seal();
    Keel::Core::RecordGameModule();
    ksr_.emplace(reinterpret_cast<const void*>(&GateFrame),
                 std::array<std::uintptr_t, 4>{reinterpret_cast<std::uintptr_t>(&gate_), 0, 0, 0});
  }
  void TearDown() override {
    gate_.Shutdown();
    ksr_.reset();
    for (const auto& call : engine_->Calls()) EXPECT_NE(call.second, std::this_thread::get_id()) << Hex(call.first);
    engine_.reset();
    image_.reset();
    ClientFixture::TearDown();
  }
  // Fakes that set the engine's virtual tables (the inventory) are made here.
  virtual void BeforeEngineInstall() {}
  virtual void PlaceImage(GameImageBuilder&) {}
  void Frames(int n = 1) { ksr_->RunFrames(n); }
  bool Logged(const std::string& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::optional<GameImageBuilder> image_;
  std::optional<FakeKsrEngine> engine_;
  Keel::Core::KsrThreadGate gate_;
  std::optional<KsrThread> ksr_;

 private:
  static void GAME_CALL GateFrame(std::uintptr_t gate, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
    reinterpret_cast<Keel::Core::KsrThreadGate*>(gate)->OnKsrTick();
  }
};

}  // namespace hly::test
