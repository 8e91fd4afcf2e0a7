// Two ordered lists of callbacks run before and after every ProcessEvent of the game, fanned out
// from one pre- and one post-callback registered with UE4SS. Game thread only.
#pragma once

#include <Unreal/Hooks.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace Keel {

class ProcessEventCallbackRegistry {
 public:
  using ProcessEventCallback = std::function<void(RC::Unreal::UObject*, RC::Unreal::UFunction*, void*)>;

  // Registers the two dispatchers with UE4SS.
  ProcessEventCallbackRegistry();
  ~ProcessEventCallbackRegistry();
  ProcessEventCallbackRegistry(const ProcessEventCallbackRegistry&) = delete;
  ProcessEventCallbackRegistry& operator=(const ProcessEventCallbackRegistry&) = delete;

  // Ids are slot index + 1, per list; a freed slot is reused by the next add.
  std::uint32_t AddPreCallback(ProcessEventCallback callback);
  std::uint32_t AddPostCallback(ProcessEventCallback callback);
  void RemovePreCallback(std::uint32_t id);
  void RemovePostCallback(std::uint32_t id);

  // Removes exactly this registry's two dispatchers from UE4SS's vectors, wherever they now sit,
  // and drops every callback. Idempotent.
  void Detach();
  // Only the dispatchers leave UE4SS's vectors: a dispatch already running keeps its callbacks.
  void Unregister();

 private:
  struct List {
    struct Slot {
      ProcessEventCallback callback;
      bool active = false;
    };
    std::vector<Slot> slots;
    std::vector<std::uint32_t> freeSlots;
    std::vector<std::uint32_t> order;

    std::uint32_t Add(ProcessEventCallback callback);
    void Remove(std::uint32_t id);
    void Dispatch(RC::Unreal::UObject* context, RC::Unreal::UFunction* function, void* parms) const;
  };
  // The callable UE4SS holds; found again by its registry pointer.
  struct Dispatcher {
    ProcessEventCallbackRegistry* registry;
    bool post;
    void operator()(RC::Unreal::UObject* context, RC::Unreal::UFunction* function, void* parms) const;
  };
  void EraseDispatcher(std::vector<RC::Unreal::Hook::ProcessEventCallback>& callbacks) const;

  List pre_;
  List post_;
  std::size_t prePosition_ = 0;
  std::size_t postPosition_ = ~std::size_t{0};
  bool attached_ = false;
};

}  // namespace Keel
