// A client fixture over the UE4SS stand-in's world and the fake older engine with its AI side: pawns
// on the test (game) thread, a gate whose drains run on the KSR thread. Every engine function and
// virtual must have been called from the KSR thread.
#pragma once

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/game/ksr/FakeActorAi.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"

namespace hly::test {

class ActorAiFixture : public EngineWorldFixture {
 protected:
  void PlaceImage(GameImageBuilder& image) override {
    ksrEngine_.emplace(image);
    ai_.emplace(image, *ksrEngine_);
    ksrEngine_->Install();
    ksrEngine_->InstallWorldForms();
    ksrEngine_->InstallLevelFunction();
    ai_->Install();
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    namespace ue = hly::standin::ue;
    actorClass_ = build_.Class(engine_, u"Actor", nullptr);
    pawnClass_ = build_.Class(engine_, u"VPairedPawn", actorClass_);
    build_.Function(actorClass_, u"K2_GetActorLocation",
                    {{u"ReturnValue", ue::PropertyKind::Struct, -1, 1, nullptr, nullptr, ue::PropertyKind::Int32,
                      ue::PropertyKind::Int32, 24}},
                    [this](RC::Unreal::UObject*, void* parms) {
                      if (pawnLocationThrows_) throw std::runtime_error("root component lost");
                      std::memcpy(parms, pawnLocation_, sizeof pawnLocation_);
                    },
                    u"ReturnValue");
    npcBase_ = ksrEngine_->AddBaseForm(0x70, FakeKsrEngine::kTypeNpc);
  }
  void TearDown() override {
    gate_.Shutdown();
    for (const auto& call : ksrEngine_->Calls()) EXPECT_NE(call.second, std::this_thread::get_id()) << Hex(call.first);
    ai_.reset();
    ksrEngine_.reset();
    EngineWorldFixture::TearDown();
  }
  // One drain of the gate on the KSR thread.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) ksrCalls_.Run([this] { gate_.OnKsrTick(); });
  }
  void* NpcActor(std::uint32_t refId, void* cell = nullptr, bool withProcess = true) {
    void* actor = ksrEngine_->AddActor(refId, npcBase_, cell, withProcess);
    ai_->MakeMovable(actor);
    return actor;
  }
  RC::Unreal::UObject* Pawn(const std::u16string& name) { return build_.Object(pawnClass_, name); }
  std::vector<std::string> Events() const { return ai_->Events(); }

  std::optional<FakeKsrEngine> ksrEngine_;
  std::optional<FakeActorAi> ai_;
  Keel::Core::KsrThreadGate gate_;
  KsrCalls ksrCalls_;
  RC::Unreal::UClass* actorClass_ = nullptr;
  RC::Unreal::UClass* pawnClass_ = nullptr;
  void* npcBase_ = nullptr;
  double pawnLocation_[3] = {0, 0, 0};
  bool pawnLocationThrows_ = false;
};

}  // namespace hly::test
