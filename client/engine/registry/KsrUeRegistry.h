// Pairs the older engine's references with the Unreal actors that show them, both ways, and keeps
// the puppet marks: one set under the pair lock for every thread, one owned by the KSR thread for
// the detours there, which must not wait for a writer.
#pragma once

#include <Unreal/FWeakObjectPtr.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Brig::Unreal {
class FPropertyAccessor;
class UFunctionCaller;
}  // namespace Brig::Unreal
namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Corvale {

class KsrUeRegistry {
 public:
  struct Entry {
    RC::Unreal::UObject* Actor = nullptr;
    RC::Unreal::UObject* Component = nullptr;
    std::uint32_t BaseFormId = 0;
    std::uint8_t FormType = 0;
    RC::Unreal::FWeakObjectPtr ActorWeak;
  };
  using Listener = std::function<void(const std::uint32_t refId, const Entry& entry)>;

  // The managed block: {registry, FindRefIdValue, FindActor}.
  struct NativeBinding {
    void* Context;
    std::uint32_t (*FindRefIdValue)(void* context, std::uint32_t refId);
    RC::Unreal::UObject* (*FindActor)(void* context, std::uint32_t refId);
  };

  KsrUeRegistry(Core::KsrThreadGate& gate, Brig::Unreal::FPropertyAccessor& properties,
                Brig::Unreal::UFunctionCaller& functions);
  KsrUeRegistry(const KsrUeRegistry&) = delete;
  KsrUeRegistry& operator=(const KsrUeRegistry&) = delete;

  // Game thread. True when listeners were told (only while discovering).
  bool Register(std::uint32_t refId, const Entry& entry);
  // 0 for an empty callable, which is not added.
  std::uint32_t AddListener(Listener listener, bool once);

  // Any thread.
  RC::Unreal::UObject* FindActor(std::uint32_t refId) const;
  std::uint32_t FindRefIdValue(std::uint32_t refId) const;
  std::optional<std::uint32_t> FindByActor(const RC::Unreal::UObject* actor) const;
  bool IsPuppetActor(const RC::Unreal::UObject* actor) const;
  void MarkPuppet(std::uint32_t refId, bool mark);
  // KSR thread only, lock-free.
  bool KsrIsPuppet(std::uint32_t refId) const;

  void BeginDiscovery();
  void EndDiscovery();
  void DiscoverLoadedActors();
  void ClearPairs();

  void GetNativeBinding(NativeBinding& out);

 private:
  void NotifyListeners(std::uint32_t refId, const Entry& entry);

  struct ListenerRecord {
    std::uint32_t Id;
    Listener Callable;
    bool Once;
  };
  std::vector<ListenerRecord> listeners_;
  std::uint32_t listenerIds_ = 0;
  mutable std::shared_mutex listenerLock_;
  Core::KsrThreadGate& gate_;
  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  bool discovering_ = false;  // game thread
  mutable std::shared_mutex pairLock_;
  std::unordered_map<std::uint32_t, Entry> byRefId_;
  std::unordered_map<const RC::Unreal::UObject*, std::uint32_t> byActor_;
  std::unordered_set<std::uint32_t> ksrPuppets_;  // KSR thread only
  std::unordered_set<std::uint32_t> puppets_;
};

}  // namespace Keel::Corvale
