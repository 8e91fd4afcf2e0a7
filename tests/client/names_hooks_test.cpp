// The base-name group: other players' puppets shown with their owner's nickname, or the generated
// name, through the game's own name and reticle functions on the older engine's thread.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/ecs/NetworkIdRegistry.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/detours/PlayerNicknames.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/hooks/HookGroups.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace names_hooks_test {

using namespace Keel::Hooks;
using RC::Unreal::UObject;

constexpr std::uint64_t kGetBaseName = 0x657EBF0, kResolveReticleIcon = 0x6580460;
std::uint32_t g_gameIcon = 1;
int g_depthSeen = -1;
const char* GAME_CALL GameBaseName(void*) { return "Corvale Player"; }
std::uint32_t GAME_CALL GameReticle(void*, void*, void*, void*) {
  g_depthSeen = t_pickpocketResolveDepth;
  return g_gameIcon;
}

// Older-engine objects as raw blocks: a base form with its id at +0x10, references with their id
// at +0x10 and base form at +0x50.
struct Form {
  std::uint8_t bytes[0x60] = {};
  explicit Form(std::uint32_t id) { std::memcpy(bytes + 0x10, &id, 4); }
};
struct Reference {
  std::uint8_t bytes[0x100] = {};
  Reference(std::uint32_t id, Form* base) {
    std::memcpy(bytes + 0x10, &id, 4);
    void* p = base;
    std::memcpy(bytes + 0x50, &p, 8);
  }
};

class BaseNameHooksTest : public hly::test::EngineWorldFixture {
 protected:
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.Function(kGetBaseName, reinterpret_cast<const void*>(&GameBaseName));
    image.Function(kResolveReticleIcon, reinterpret_cast<const void*>(&GameReticle));
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    PlayerNicknames::Instance().ClearForTesting();
    registry_.emplace(gate_, properties_, functions_);
    context_.Controls = controls_.Set();
    context_.Registry = &*registry_;
    context_.NetworkIds = &networkIds_;
    group_.emplace(BuildHookGroup(13, context_));
    InstallHooks(*group_);
    UObject* component = build_.Object(build_.Class(engine_, HLY_W("VKSRObjectRefComponent"), nullptr), HLY_W("Ref"));
    auto* pawnClass = build_.Class(engine_, HLY_W("BP_CorvalePlayerCharacter_C"), nullptr);
    for (auto [id, name] : {std::pair{kPuppet, HLY_W("Puppet")}, std::pair{kLocal, HLY_W("Local")},
                            std::pair{kOtherForm, HLY_W("Guard")}, std::pair{kUnowned, HLY_W("Stray")}}) {
      UObject* actor = build_.Object(pawnClass, name);
      actors_[id] = actor;
      Keel::Corvale::KsrUeRegistry::Entry entry;
      entry.Actor = actor;
      entry.Component = component;
      entry.ActorWeak = actor;
      registry_->Register(id, entry);
    }
    for (std::uint32_t id : {kPuppet, kOtherForm, kUnowned}) registry_->MarkPuppet(id, true);
    const Hly::ECS::Registry::NativeNetworkIdRegistry::PublishedRecord records[] = {
        {reinterpret_cast<std::uint64_t>(actors_[kPuppet]), 100, 7, 7},
        {reinterpret_cast<std::uint64_t>(actors_[kLocal]), 101, 1, 1},
        {reinterpret_cast<std::uint64_t>(actors_[kOtherForm]), 102, 7, 7}};
    Hly::ECS::Registry::NativeNetworkIdRegistry::Publish(&networkIds_, records, 3);
    ClearLines();
  }
  void TearDown() override {
    group_.reset();
    PlayerNicknames::Instance().ClearForTesting();
    EngineWorldFixture::TearDown();
  }
  template <typename R, typename... A>
  R OnKsrThread(std::uint64_t offset, A... args) {
    std::optional<R> result;
    std::thread([&] { result = image_->At<R GAME_CALL(A...)>(offset)(args...); }).join();
    return *result;
  }
  std::string Name(Reference* reference) {
    const char* name = OnKsrThread<const char*>(kGetBaseName, static_cast<void*>(reference));
    return name == nullptr ? "<null>" : name;
  }

  static constexpr std::uint32_t kPuppet = 0xFF000101, kLocal = 0x00000014, kOtherForm = 0xFF000102,
                                 kUnowned = 0xFF000103, kUnknown = 0xFF000104;
  Form puppetBase_{0x0002AF42}, guardBase_{0x00012345};
  Reference puppet_{kPuppet, &puppetBase_}, local_{kLocal, &puppetBase_}, otherForm_{kOtherForm, &guardBase_},
      unowned_{kUnowned, &puppetBase_}, unknown_{kUnknown, &puppetBase_}, formless_{kPuppet, nullptr};
  std::map<std::uint32_t, UObject*> actors_;
  Keel::Core::KsrThreadGate gate_;
  Brig::Unreal::ReflectionCache functionCache_, propertyCache_;
  Brig::Unreal::UFunctionCaller functions_{functionCache_};
  Brig::Unreal::FPropertyAccessor properties_{propertyCache_};
  Hly::ECS::Registry::NativeNetworkIdRegistry networkIds_;
  std::optional<Keel::Corvale::KsrUeRegistry> registry_;
  hly::test::FakeControls controls_;
  HookContext context_;
  std::optional<HookGroup> group_;
};

TEST_F(BaseNameHooksTest, PuppetsShowTheirOwnersNameEveryoneElseKeepsTheGames) {
  PlayerNicknames::Instance().Set(7, "N");
  struct Case {
    Reference* reference;
    std::string name;
  };
  const Case cases[] = {
      {&puppet_, "##N"},
      {&local_, "Corvale Player"},      // the puppet base form, but not a registered puppet
      {&otherForm_, "Corvale Player"},  // a registered puppet of another base form
      {&unowned_, "Corvale Player"},    // no owner known
      {&unknown_, "Corvale Player"},    // no actor paired
      {&formless_, "Corvale Player"},
      {nullptr, "Corvale Player"},
  };
  for (const auto& c : cases) EXPECT_EQ(Name(c.reference), c.name);
  PlayerNicknames::Instance().Set(7, "");
  EXPECT_EQ(Name(&puppet_), "##Player #7");
  PlayerNicknames::Instance().Set(7, "Ada");
  EXPECT_EQ(Name(&puppet_), "##Ada") << "the nickname is asked first";
}

TEST_F(BaseNameHooksTest, ThePuppetReticleFollowsTheCombatFlag) {
  Keel::Control::ByteLookup flag;
  controls_.CombatControl.OnTryGetRefFlag = [&](std::uint32_t) { return flag; };
  struct Case {
    Reference* reference;
    std::uint32_t game;
    Keel::Control::ByteLookup flag;
    std::uint32_t answer;
  };
  const Case cases[] = {
      {&puppet_, 2, {}, 0},        {&puppet_, 0, {}, 0},        {&puppet_, 1, {}, 1},
      {&puppet_, 1, {0, true}, 1}, {&puppet_, 1, {1, true}, 0}, {&local_, 2, {1, true}, 2},
      {&unknown_, 1, {1, true}, 1}, {nullptr, 5, {}, 5},
  };
  for (const auto& c : cases) {
    g_gameIcon = c.game;
    flag = c.flag;
    g_depthSeen = -1;
    EXPECT_EQ(OnKsrThread<std::uint32_t>(kResolveReticleIcon, static_cast<void*>(c.reference), static_cast<void*>(nullptr),
                                         static_cast<void*>(nullptr), static_cast<void*>(nullptr)),
              c.answer);
    EXPECT_EQ(g_depthSeen, 1) << "the game resolves inside the pickpocket depth";
  }
}

}  // namespace names_hooks_test
