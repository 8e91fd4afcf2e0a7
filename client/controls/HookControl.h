// Per-actor callbacks around the actor tick and the humanoid animation update, fanned out from one
// pre- and one post-ProcessEvent callback to numbered groups; a group hears only its tracked actors.
// Game thread only.
#pragma once

#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/engine/ue/ObjectPins.h"

namespace Brig::Unreal {
class FPropertyAccessor;
}
namespace Keel {
class ProcessEventCallbackRegistry;
}

namespace Keel::Control {

class HookControl {
 public:
  using ActorCallback = std::function<void(RC::Unreal::UObject* actor)>;
  using AnimCallback = std::function<void(RC::Unreal::UObject* pawn, RC::Unreal::UObject* animInstance)>;

  HookControl(Brig::Unreal::FPropertyAccessor& properties, ProcessEventCallbackRegistry& registry);
  ~HookControl();
  HookControl(const HookControl&) = delete;
  HookControl& operator=(const HookControl&) = delete;

  // Registers the two ProcessEvent callbacks; a second call does nothing.
  void Install();
  // The new group's id: the number of groups after it.
  std::uint64_t CreateGroup();
  // Appends to the group's post-tick callbacks; 0 when nothing was added.
  std::uint64_t AddCallback(std::uint64_t groupId, ActorCallback callback);
  void TrackActor(std::uint64_t groupId, RC::Unreal::UObject* actor);
  void UntrackActor(std::uint64_t groupId, RC::Unreal::UObject* actor);

  void DispatchPreReceiveTick(RC::Unreal::UObject* actor);
  void DispatchPostReceiveTick(RC::Unreal::UObject* actor);
  void DispatchPreAnimBlueprintUpdate(RC::Unreal::UObject* pawn, RC::Unreal::UObject* animInstance);
  void DispatchPostAnimBlueprintUpdate(RC::Unreal::UObject* pawn, RC::Unreal::UObject* animInstance);

 private:
  struct Tracked {
    PinnedObject pin;
    std::int32_t count = 0;
  };
  using ActorList = std::vector<std::pair<std::uint64_t, ActorCallback>>;
  using AnimList = std::vector<std::pair<std::uint64_t, AnimCallback>>;
  struct Group {
    std::uint64_t id;
    ActorList preTick;
    ActorList postTick;
    AnimList preAnim;
    AnimList postAnim;
    std::unordered_map<RC::Unreal::UObject*, Tracked> tracked;
  };
  // Comparison indices of the two events and the two blueprints, resolved at the first callback.
  struct Names {
    bool resolved = false;
    std::uint32_t receiveTick = 0;
    std::uint32_t updateAnimation = 0;
    std::uint32_t blinkBlueprint = 0;
    std::uint32_t reverseBlueprint = 0;
    void Resolve();
  };

  void OnProcessEvent(RC::Unreal::UObject* context, RC::Unreal::UFunction* function, bool post);
  Group* FindGroup(std::uint64_t groupId, bool logInvalid);
  void DispatchTick(ActorList Group::*list, const char* what, RC::Unreal::UObject* actor);
  void DispatchAnimation(AnimList Group::*list, const char* what, RC::Unreal::UObject* pawn,
                         RC::Unreal::UObject* animInstance);
  template <class List, class... A>
  void Dispatch(List Group::*list, const char* what, RC::Unreal::UObject* actor, A... args);

  std::vector<Group> groups_;
  std::uint32_t preCallbackId_ = 0;
  std::uint32_t postCallbackId_ = 0;
  Brig::Unreal::FPropertyAccessor& properties_;
  ProcessEventCallbackRegistry& registry_;
  bool installed_ = false;
  std::uint64_t nextCallbackId_ = 1;
  Names names_;
};

}  // namespace Keel::Control
