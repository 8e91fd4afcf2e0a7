// The actor values of paired pawns: reads through the pawn's pairing component, writes queued from
// the replicated components and applied on the KSR thread (vitals as a share of the maximum), and
// local health changes of replicated actors turned into game events instead of applied.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/UFunctionCaller.h"

namespace Keel::Control {

// "Strength" … "ResistWaterDamage", "ActorValueCount" for 72, "Unknown" above.
const char* ActorValueName(std::uint32_t id);

// Many values of one actor in one call, as the attributes sync system walks its id tables: the same
// answers and effects as one call per id in order, the pending writes looked up under one lock.
class ActorValueTables {
 public:
  // out[i]: GetFloatModifiedActorValue (actor, ids[i]).
  virtual void GetFloatModifiedActorValues(UObject* actor, std::span<const std::uint8_t> ids, float* out) = 0;
  // For each i in order: SetAttributeValue (actor, ids[i], values[i], fromApi) when present[i], else
  // ResetActorValue (actor, ids[i]).
  virtual void SetAttributeValues(UObject* actor, std::span<const std::uint8_t> ids, const float* values,
                                  const bool* present, bool fromApi) = 0;
  // For each i in order: SetActorValue (actor, ids[i], values[i], bases[i], fromApi).
  virtual void SetActorValues(UObject* actor, std::span<const std::uint8_t> ids, const float* values, const float* bases,
                              bool fromApi) = 0;

 protected:
  ~ActorValueTables() = default;
};

class CorvaleAttributeControl final : public Contract::CorvaleAttributeControl, public ActorValueTables {
 public:
  // Ids with a pending-write slot; 72 and above are refused.
  static constexpr std::uint32_t kActorValueCount = 72;
  static constexpr std::uint8_t kHealth = 8;
  // Publishes a health change (victim, attacker or null, amount) as a game event of `actor`.
  using HealthNotify = std::function<void(UObject* victim, UObject* attacker, float amount, UObject* actor)>;

  CorvaleAttributeControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions,
                          Contract::SpawnControl& spawns, Contract::MovementControl& movement, HealthNotify notify,
                          Core::KsrThreadGate& gate);
  ~CorvaleAttributeControl() override;
  CorvaleAttributeControl(const CorvaleAttributeControl&) = delete;
  CorvaleAttributeControl& operator=(const CorvaleAttributeControl&) = delete;

  // Game thread.
  float GetFloatModifiedActorValue(UObject* actor, std::uint32_t id) override;
  float GetFloatBaseActorValue(UObject* actor, std::uint32_t id) override;
  void SetAttributeValue(UObject* actor, std::uint32_t id, float value, bool fromApi) override;
  void SetActorValue(UObject* actor, std::uint32_t id, float value, float base, bool fromApi) override;
  void ResetActorValue(UObject* actor, std::uint32_t id) override;
  void DiscardPendingWrites(UObject* actor) override;
  float GetPlayerHealthBonus() override;
  void GetFloatModifiedActorValues(UObject* actor, std::span<const std::uint8_t> ids, float* out) override;
  void SetAttributeValues(UObject* actor, std::span<const std::uint8_t> ids, const float* values, const bool* present,
                          bool fromApi) override;
  void SetActorValues(UObject* actor, std::span<const std::uint8_t> ids, const float* values, const float* bases,
                      bool fromApi) override;

  // KSR thread.
  bool AllowsLocalWrite(std::uint32_t refId) override;
  UObject* FindKsrEntry(std::uint32_t refId) override;
  bool RecordDamage(void* victim, void* attacker, float amount) override;
  void AddHealthChange(std::uint32_t victimRefId, std::uint32_t attackerRefId, float amount) override;

 private:
  struct PendingWrite {
    bool HasBase = false;
    bool FromApi = false;
    float Value = 0;
    float Base = 0;
  };
  using Slots = std::array<std::optional<PendingWrite>, kActorValueCount>;
  struct ActorEntry {
    PinnedObject Actor;
    std::uint32_t RefId = 0;
    std::vector<std::uint8_t> PendingIds;
    Slots Pending;
  };
  struct WriteSnapshot {
    std::uint32_t RefId = 0;
    std::vector<std::uint8_t> PendingIds;
    Slots Pending;
  };
  struct HealthChange {
    std::uint32_t VictimRefId;
    std::uint32_t AttackerRefId;
    float Amount;
  };
  // A reflected field found by name once per class of the objects it is read on (game thread, as
  // the property accessor and the script calls are); a class without the field is asked again.
  class FieldByClass {
   public:
    template <class Find>
    void* Get(const RC::Unreal::UClass* cls, Find&& find);

   private:
    const RC::Unreal::UClass* lastClass_ = nullptr;
    void* last_ = nullptr;
    std::unordered_map<const RC::Unreal::UClass*, void*> found_;
  };

  void OnActorAdded(UObject* actor);
  void OnActorRemoved(UObject* actor);
  std::uint32_t ReadRefId(UObject* actor);
  UObject* ValuesComponentOf(UObject* actor);
  ActorEntry* FindLocked(UObject* actor);  // under mutex_
  void QueueWrite(UObject* actor, std::uint32_t id, const PendingWrite& write, const char* what);
  float ReadThroughComponent(UObject* actor, std::uint32_t id, bool base);
  RC::Unreal::UFunction* ReadFunctionOf(UObject* component, bool base);
  // One read through the pawn's component and its read function (either may be null: logged, 0).
  float ReadThrough(UObject* actor, UObject* component, RC::Unreal::UFunction* function, std::uint32_t id, bool base);
  void KsrTick();
  void* KsrResolveActor(std::uint32_t refId);
  void KsrResurrect(void* actor, std::uint32_t refId);
  void KsrApplyWrites(void* actor, const WriteSnapshot& element);
  bool RaiseHealthChanged(const HealthChange& change);
  UObject* PawnOf(std::uint32_t refId) const;

  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  Contract::MovementControl& movement_;
  HealthNotify notify_;
  std::mutex mutex_;
  std::unordered_map<UObject*, ActorEntry> actors_;
  UObject* lastActor_ = nullptr;  // the entry found last (map nodes stay put until erased)
  ActorEntry* lastEntry_ = nullptr;
  std::vector<WriteSnapshot> writeSnapshot_;
  // Game thread: the pawn's two components, the reference's form id and the two read functions.
  FieldByClass valuesProperty_, refProperty_, formIdProperty_, modifiedFunction_, baseFunction_;
  float playerHealthBonus_ = 0;
  // KSR thread only.
  std::unordered_set<std::uint32_t> unresolvedRefIds_;
  std::unordered_set<std::uint32_t> resurrectingRefIds_;
  std::unordered_map<std::uint32_t, UObject*> actorsByRefId_;
  std::vector<HealthChange> healthChanges_;
  bool applyingWrites_ = false;
  bool allowLocalWrites_ = false;
  Core::GateJobOwner<CorvaleAttributeControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
