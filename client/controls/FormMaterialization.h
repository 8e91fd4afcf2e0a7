// Turns the forms other players created (potions, spells, enchanted items) into forms of the older
// engine. The game thread queues one job per entity; a recurring job on the KSR thread creates and
// registers the forms; the game thread takes the results back at its next pass and reports them.
#pragma once

#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/core/Log.h"
#include "client/ecs/Components.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/managed/SyncProtocol.h"

namespace Hly::ECS {

// Client-only: the local form of a created form's entity (0 until materialized).
struct LocalDynamicFormComponent {
  std::uint32_t FormId;
  std::uint8_t Requested;
  std::uint8_t Padding[3];
};
static_assert(sizeof(LocalDynamicFormComponent) == 8 && offsetof(LocalDynamicFormComponent, Requested) == 4);

}  // namespace Hly::ECS

namespace Keel::Control {

struct MagicEffectEntry {
  std::uint32_t EffectCode;
  std::uint32_t Magnitude;
  std::uint32_t Area;
  std::uint32_t Duration;
  std::int32_t Range;  // 0 Self, 1 Touch, 2 Target
  std::uint32_t ActorValueOrOther;
};
static_assert(sizeof(MagicEffectEntry) == 24);

struct AlchemyFormMaterializationParams {
  std::uint32_t value = 0;
  float weight = 0;
  std::uint8_t flags = 0;
  std::string name;
  std::string modelPath;
  std::string iconPath;
  std::vector<MagicEffectEntry> effects;
};

// The Unreal classes that draw an item: read from a local item, written into a materialized one.
struct UeItemClasses {
  std::string blueprintClassPath;
  std::string bodyPartActorClassPath;
};

// What the item forms need of the item blueprint classes (reads on the game thread; writes from any
// thread, posted to the game thread).
class ItemClassesAccess {
 public:
  virtual ~ItemClassesAccess() = default;
  virtual std::optional<UeItemClasses> ReadClasses(std::uint32_t formId, std::uint8_t formType) = 0;
  virtual void QueueWrite(std::uint32_t formId, std::uint8_t formType, UeItemClasses classes) = 0;
};

struct EnchantedItemFormMaterializationParams {
  std::uint8_t itemFormType = 0;
  std::string name;
  std::uint16_t maxCharge = 0;
  std::int32_t value = 0;
  float weight = 0;
  std::uint32_t scriptFormId = 0;
  std::uint32_t health = 0;
  std::uint16_t attackDamage = 0;
  std::uint16_t armorRating = 0;
  std::uint32_t weaponType = 0;
  float weaponSpeed = 0;
  float weaponReach = 0;
  std::uint32_t weaponFlags = 0;
  std::string modelPath;
  float modelBound = 0;
  std::string iconPath;
  std::uint16_t bipedSlots = 0;
  std::uint8_t bipedFlags = 0;
  std::string maleBipedModelPath;
  float maleBipedModelBound = 0;
  std::string femaleBipedModelPath;
  float femaleBipedModelBound = 0;
  std::string maleGroundModelPath;
  float maleGroundModelBound = 0;
  std::string femaleGroundModelPath;
  float femaleGroundModelBound = 0;
  std::string maleIconPath;
  std::string femaleIconPath;
  std::string blueprintClassPath;
  std::string bodyPartActorClassPath;
  std::int32_t enchantmentType = 2;  // 0 Scroll, 1 Staff, 2 Weapon, 3 Apparel
  std::int32_t enchantmentCharge = -1;
  std::int32_t enchantmentCost = -1;
  std::uint8_t enchantmentFlags = 0;
  std::vector<MagicEffectEntry> effects;
};

struct SpellFormMaterializationParams {
  std::uint32_t magickaCost = 0;
  std::int32_t spellType = 0;
  std::uint8_t flags = 0;
  std::vector<MagicEffectEntry> effects;
};

// The job id of an entity: its counter in bits 0-31, the creating player in bits 32-47.
inline std::uint64_t FormJobId(const Hly::ECS::NetworkId& id) {
  return static_cast<std::uint64_t>(id.Id) | (static_cast<std::uint64_t>(id.Creator) << 32);
}

// The older engine's form entry points, used on the KSR thread only.
namespace FormEngine {
void* CreateFormInstance(std::uint8_t formType);
void RegisterWithDataHandler(void* form);
std::uint32_t FormIdOf(const void* form);
// Appends one engine effect item per entry to the engine list; an entry whose setting or memory is
// missing is skipped with its warning. Returns how many were appended.
std::size_t CreateEffects(void* list, const std::vector<MagicEffectEntry>& effects);
}  // namespace FormEngine

template <typename Params>
class FormMaterializationControlBase {
 public:
  struct Job {
    std::uint64_t jobId;
    Params params;
  };
  struct Result {
    std::uint64_t jobId;
    std::uint32_t formId;
  };
  struct SessionState {
    std::vector<Job> pendingJobs;
    std::vector<Result> results;
  };

  virtual ~FormMaterializationControlBase() = default;
  FormMaterializationControlBase(const FormMaterializationControlBase&) = delete;
  FormMaterializationControlBase& operator=(const FormMaterializationControlBase&) = delete;

  // Game thread.
  void QueueJob(std::uint64_t jobId, Params params) {
    std::lock_guard lock(mutex_);
    state_.pendingJobs.push_back(Job{jobId, std::move(params)});
  }
  std::vector<Result> TakeResults() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_.results, {});
  }
  // Ids of jobs that will never produce a result: failed creations, and jobs or results a session
  // end threw away. The system asks for these again rather than waiting forever.
  std::vector<std::uint64_t> TakeDropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, {});
  }
  // How many sessions have ended: the system forgets what it kept of an older one.
  std::uint64_t SessionsEnded() {
    std::lock_guard lock(mutex_);
    return sessionsEnded_;
  }

  // KSR thread, every tick of the gate.
  void KsrProcessJobs() {
    takenJobs_.clear();
    {
      std::lock_guard lock(mutex_);
      std::swap(takenJobs_, state_.pendingJobs);
    }
    if (takenJobs_.empty()) return;
    newResults_.clear();
    std::vector<std::uint64_t> failed;
    for (const Job& job : takenJobs_) {
      const std::uint32_t formId = CreateForm(job.params);
      if (formId != 0) {
        newResults_.push_back(Result{job.jobId, formId});
      } else {
        Core::Log(Core::kLogError, "[FormMaterialization] Creating a form of type {} failed for jobId={}; job dropped.",
                  GetFormType(), job.jobId);
        failed.push_back(job.jobId);
      }
    }
    if (newResults_.empty() && failed.empty()) return;
    {
      std::lock_guard lock(mutex_);
      state_.results.insert(state_.results.end(), newResults_.begin(), newResults_.end());
      dropped_.insert(dropped_.end(), failed.begin(), failed.end());
    }
    if (!newResults_.empty()) {
      Core::Log(Core::kLogDefault, "[FormMaterialization] Materialized {} form(s) of type {}.", newResults_.size(),
                GetFormType());
    }
  }

  // A load starts: the session's pending jobs and waiting results go. Jobs the KSR thread already
  // holds are finished and land in the new session.
  void OnSessionEnded() {
    std::lock_guard lock(mutex_);
    const std::size_t count = state_.pendingJobs.size();
    for (const Job& job : state_.pendingJobs) dropped_.push_back(job.jobId);
    for (const Result& result : state_.results) dropped_.push_back(result.jobId);
    if (count > 0) {
      Core::Log(Core::kLogDefault, "[FormMaterialization] KSR session ended: cancelled {} pending job(s) of type {}.",
                count, GetFormType());
    }
    state_ = SessionState{};
    ++sessionsEnded_;
  }

  virtual std::uint8_t GetFormType() const = 0;

 protected:
  explicit FormMaterializationControlBase(Core::KsrThreadGate& gate) : gate_(gate) {}
  // Called last by the most derived constructor, so the KSR pass never reaches a half-built control.
  void StartProcessing() {
    gate_.AddRecurring(jobs_.Job([](FormMaterializationControlBase& self) { self.KsrProcessJobs(); }));
  }
  // Called first by the most derived destructor: no KSR pass may reach a control being destroyed.
  void StopProcessing() { jobs_.Release(); }
  // The session's jobs and results go when a load starts.
  void EndWithSessions(Contract::GameFlowControl& flow) {
    flow.RegisterKsrSessionReset([this] { OnSessionEnded(); });
  }

  virtual void Materialize(void* form, const Params& params) = 0;
  virtual void OnFormCreated(void* /*form*/) {}
  // Creates, fills and registers one form; 0 when the engine gives none.
  virtual std::uint32_t CreateForm(const Params& params) {
    void* form = FormEngine::CreateFormInstance(GetFormType());
    if (form == nullptr) return 0;
    Materialize(form, params);
    OnFormCreated(form);
    FormEngine::RegisterWithDataHandler(form);
    return FormEngine::FormIdOf(form);
  }

 private:
  Core::KsrThreadGate& gate_;
  Core::GateJobOwner<FormMaterializationControlBase> jobs_{this};
  std::mutex mutex_;
  std::vector<Job> takenJobs_;      // KSR thread only
  std::vector<Result> newResults_;  // KSR thread only
  SessionState state_;
  std::vector<std::uint64_t> dropped_;
  std::uint64_t sessionsEnded_ = 0;
};

class SpellFormMaterializationControl final : public FormMaterializationControlBase<SpellFormMaterializationParams> {
 public:
  static constexpr std::uint8_t kFormType = 16;
  explicit SpellFormMaterializationControl(Core::KsrThreadGate& gate) : FormMaterializationControlBase(gate) {
    StartProcessing();
  }
  SpellFormMaterializationControl(Core::KsrThreadGate& gate, Contract::GameFlowControl& flow)
      : FormMaterializationControlBase(gate) {
    EndWithSessions(flow);
    StartProcessing();
  }
  ~SpellFormMaterializationControl() override { StopProcessing(); }
  std::uint8_t GetFormType() const override { return kFormType; }

 protected:
  void Materialize(void* form, const SpellFormMaterializationParams& params) override;
};

class AlchemyFormMaterializationControl final
    : public FormMaterializationControlBase<AlchemyFormMaterializationParams> {
 public:
  static constexpr std::uint8_t kFormType = 40;
  AlchemyFormMaterializationControl(Core::KsrThreadGate& gate, Contract::GameFlowControl& flow)
      : FormMaterializationControlBase(gate) {
    EndWithSessions(flow);
    StartProcessing();
  }
  ~AlchemyFormMaterializationControl() override { StopProcessing(); }
  std::uint8_t GetFormType() const override { return kFormType; }

 protected:
  void Materialize(void* form, const AlchemyFormMaterializationParams& params) override;
  void OnFormCreated(void* form) override;
};

// An enchanted weapon, armour or clothing: a new form of the item's own type carrying a new
// enchantment. Forms are registered with the game only once they are whole, so a form given up on
// is never one the game already holds.
class EnchantedItemFormMaterializationControl final
    : public FormMaterializationControlBase<EnchantedItemFormMaterializationParams> {
 public:
  static constexpr std::uint8_t kFormType = 15;  // named in the log lines, whatever item is made
  EnchantedItemFormMaterializationControl(Core::KsrThreadGate& gate, Contract::GameFlowControl& flow,
                                          ItemClassesAccess& itemClasses)
      : FormMaterializationControlBase(gate), itemClasses_(itemClasses) {
    EndWithSessions(flow);
    StartProcessing();
  }
  ~EnchantedItemFormMaterializationControl() override { StopProcessing(); }
  std::uint8_t GetFormType() const override { return kFormType; }

 protected:
  void Materialize(void* form, const EnchantedItemFormMaterializationParams& params) override;
  std::uint32_t CreateForm(const EnchantedItemFormMaterializationParams& params) override;

 private:
  ItemClassesAccess& itemClasses_;
};

// The game-thread half: per pass, takes the control's results and reports each entity's form once.
// Results for entities not visited in a pass wait until they are; jobs the control dropped are asked
// for again, a bounded number of times.
template <typename Params>
class FormMaterializationSystemBase {
 public:
  using Control = FormMaterializationControlBase<Params>;
  using OnMaterializedFn = void (*)(std::uint64_t context, std::uint32_t formId);
  using Metadata = Hly::ECS::MetadataComponent;
  using DynamicForm = Hly::ECS::LocalDynamicFormComponent;
  static constexpr std::uint32_t kMaxAttempts = 3;
  // A result or a retry waits this many passes for its entity; an entity gone that long (deleted)
  // loses it, so nothing kept can reach a later entity with the same network id.
  static constexpr std::uint32_t kMaxUnclaimedPasses = 600;

  struct NativeBinding {
    void* context;
    void (*beginUpdate)(void* context) noexcept;
    void (*updateEntity)(void* context, const Metadata* metadata, DynamicForm* dynamicForm, const void* formComponent,
                         std::uint64_t contextValue) noexcept;
    void (*endUpdate)(void* context) noexcept;
  };

  FormMaterializationSystemBase(Control& control, OnMaterializedFn onMaterialized)
      : control_(control), onMaterialized_(onMaterialized) {}
  virtual ~FormMaterializationSystemBase() = default;
  FormMaterializationSystemBase(const FormMaterializationSystemBase&) = delete;
  FormMaterializationSystemBase& operator=(const FormMaterializationSystemBase&) = delete;

  virtual void GetNativeBinding(NativeBinding* out) {
    *out = NativeBinding{this, &BeginThunk, &UpdateThunk, &EndThunk};
  }
  virtual Params BuildParams(const void* formComponent) = 0;
  virtual const char* SystemName() const { return "FormMaterializationSystem"; }
  // From the managed binding table, before the managed client's first pass.
  void SetOnMaterialized(OnMaterializedFn onMaterialized) { onMaterialized_ = onMaterialized; }

  void BeginUpdate() {
    ++pass_;
    if (const std::uint64_t ended = control_.SessionsEnded(); ended != sessionsSeen_) {
      // What was kept belongs to the old session's forms: none of it may reach this one's entities,
      // but an entity still waiting on it would wait for good, so each becomes a retry.
      sessionsSeen_ = ended;
      for (const auto& kept : finished_) retry_[kept.first] = pass_;
      for (auto& kept : retry_) kept.second = pass_;
      finished_.clear();
      attempts_.clear();
    }
    results_ = control_.TakeResults();
    for (const auto& result : results_) {
      finished_[result.jobId] = Finished{result.formId, pass_};
      retry_.erase(result.jobId);
    }
    for (std::uint64_t jobId : control_.TakeDropped()) {
      // A result that did arrive wins over a drop of an earlier attempt.
      if (finished_.find(jobId) == finished_.end()) retry_[jobId] = pass_;
    }
  }

  void UpdateEntity(const Metadata* metadata, DynamicForm* dynamicForm, const void* formComponent,
                    std::uint64_t contextValue) {
    if (dynamicForm->FormId != 0) return;
    const std::uint64_t key = FormJobId(metadata->NetId);
    if (dynamicForm->Requested != 0) {
      if (auto found = finished_.find(key); found != finished_.end()) {
        if (onMaterialized_ == nullptr) return;  // kept until the managed side gives its callback
        const std::uint32_t formId = found->second.formId;
        finished_.erase(found);
        attempts_.erase(key);
        onMaterialized_(contextValue, formId);
        return;
      }
      auto dropped = retry_.find(key);
      if (dropped == retry_.end()) return;  // not finished yet
      retry_.erase(dropped);
      std::uint32_t& attempts = attempts_[key];
      if (attempts == 0) attempts = 1;  // the first request
      if (attempts >= kMaxAttempts) {
        Core::Log(Core::kLogWarning, "[FormMaterialization] Giving up on jobId={} after {} attempt(s).", key, attempts);
        return;
      }
      ++attempts;
      Core::Log(Core::kLogDefault, "[FormMaterialization] Requesting jobId={} again (attempt {} of {}).", key, attempts,
                kMaxAttempts);
    }
    // A component list the managed side left unusable must not unwind into it: the entity is tried
    // again next pass.
    try {
      control_.QueueJob(key, BuildParams(formComponent));
    } catch (const std::exception& e) {
      Core::Log(Core::kLogError, "[{}] Exception in Update for entity RawEntity[{}]: {}", SystemName(),
                static_cast<std::uint32_t>(contextValue), e.what());
      return;
    }
    dynamicForm->Requested = 1;
  }

  void EndUpdate() {
    results_.clear();
    if (pass_ % kMaxUnclaimedPasses != 0) return;
    // Swept now and then: an entry is dropped between one and two sweeps after it stopped waiting.
    for (auto it = finished_.begin(); it != finished_.end();) {
      it = pass_ - it->second.pass >= kMaxUnclaimedPasses ? Forget(it->first, finished_, it) : std::next(it);
    }
    for (auto it = retry_.begin(); it != retry_.end();) {
      it = pass_ - it->second >= kMaxUnclaimedPasses ? Forget(it->first, retry_, it) : std::next(it);
    }
  }

 private:
  struct Finished {
    std::uint32_t formId;
    std::uint64_t pass;  // the pass it arrived in
  };
  template <class Map>
  typename Map::iterator Forget(std::uint64_t key, Map& map, typename Map::iterator at) {
    attempts_.erase(key);
    return map.erase(at);
  }
  // Called from managed code: nothing may unwind into it.
  static void BeginThunk(void* context) noexcept {
    auto* self = static_cast<FormMaterializationSystemBase*>(context);
    Hly::ECS::Systems::GuardCallback(self->SystemName(), "BeginUpdate", [&] { self->BeginUpdate(); });
  }
  static void UpdateThunk(void* context, const Metadata* metadata, DynamicForm* dynamicForm, const void* formComponent,
                          std::uint64_t contextValue) noexcept {
    auto* self = static_cast<FormMaterializationSystemBase*>(context);
    Hly::ECS::Systems::GuardEntityStep(self->SystemName(), contextValue,
                                       [&] { self->UpdateEntity(metadata, dynamicForm, formComponent, contextValue); });
  }
  static void EndThunk(void* context) noexcept {
    auto* self = static_cast<FormMaterializationSystemBase*>(context);
    Hly::ECS::Systems::GuardCallback(self->SystemName(), "EndUpdate", [&] { self->EndUpdate(); });
  }

  Control& control_;
  OnMaterializedFn onMaterialized_;
  std::vector<typename Control::Result> results_;
  // Kept across passes until their entity is visited: an entity a pass skips still gets its form.
  std::unordered_map<std::uint64_t, Finished> finished_;
  std::unordered_map<std::uint64_t, std::uint64_t> retry_;  // job id -> the pass it was dropped in
  std::unordered_map<std::uint64_t, std::uint32_t> attempts_;
  std::uint64_t pass_ = 0;
  std::uint64_t sessionsSeen_ = 0;
};

}  // namespace Keel::Control
