// Publishes the local player's own created forms to the managed client, which shares them. The KSR
// thread collects a snapshot every tick; the game thread copies the latest whole snapshot into the
// managed lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "client/controls/FormMaterialization.h"
#include "client/engine/ksr/GateJobLink.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "native/native_list.hpp"

namespace Hly::ECS::Values {

struct LocalSpellFormEntry {
  std::uint32_t FormId;
  std::uint32_t MagickaCost;
  std::uint32_t SpellType;
  std::uint8_t Flags;
  std::int32_t EffectsStart;
  std::int32_t EffectsCount;
  // Padding after Flags is never compared.
  bool operator==(const LocalSpellFormEntry& o) const {
    return FormId == o.FormId && MagickaCost == o.MagickaCost && SpellType == o.SpellType && Flags == o.Flags &&
           EffectsStart == o.EffectsStart && EffectsCount == o.EffectsCount;
  }
};
static_assert(sizeof(LocalSpellFormEntry) == 24 && offsetof(LocalSpellFormEntry, EffectsStart) == 16);

}  // namespace Hly::ECS::Values

namespace Keel::Control {

// Forms made at run time have ids from here up; the game's own data lies below.
inline constexpr std::uint32_t kFirstDynamicFormId = 0xFF000000;

template <typename Entry>
class LocalPlayerFormsControlBase {
 public:
  template <typename T>
  using NativeList = Quenby::Native::Container::NativeList<T>;

  virtual ~LocalPlayerFormsControlBase() = default;
  LocalPlayerFormsControlBase(const LocalPlayerFormsControlBase&) = delete;
  LocalPlayerFormsControlBase& operator=(const LocalPlayerFormsControlBase&) = delete;

  // KSR thread.
  void Refresh() {
    scratchEntries_.clear();
    scratchEffects_.clear();
    CollectEntries(scratchEntries_, scratchEffects_);
    std::unique_lock lock(lock_);
    entries_ = scratchEntries_;
    effects_ = scratchEffects_;
  }

  // Game thread, called by managed code: a list error must not leave it.
  static void Publish(void* context, NativeList<Entry>* entries, NativeList<MagicEffectEntry>* effects) {
    auto* self = static_cast<LocalPlayerFormsControlBase*>(context);
    if (entries == nullptr) return;
    try {
      if (effects != nullptr) {
        std::shared_lock lock(self->lock_);
        entries->AssignIfChanged(std::span<const Entry>(self->entries_));
        effects->AssignIfChanged(std::span<const MagicEffectEntry>(self->effects_));
      }
      self->ResolveUeClasses(*entries);
    } catch (const std::exception& e) {
      Core::Log(Core::kLogError, "[LocalPlayerForms] Publishing was abandoned: {}", e.what());
    }
  }

  struct NativeBinding {
    void* context;
    void (*publish)(void* context, NativeList<Entry>* entries, NativeList<MagicEffectEntry>* effects);
  };
  NativeBinding GetNativeBinding() { return NativeBinding{this, &Publish}; }

 protected:
  explicit LocalPlayerFormsControlBase(Core::KsrThreadGate& gate) : gate_(gate) {}
  // Called last by the most derived constructor, so the KSR job never reaches a half-built control.
  void StartRefreshing() {
    job_.Start(gate_, [this] { Refresh(); });
  }
  // Called first by the most derived destructor: no KSR pass may reach a control being destroyed.
  void StopRefreshing() { job_.Stop(); }
  virtual void ResolveUeClasses(NativeList<Entry>& /*entries*/) {}
  virtual void CollectEntries(std::vector<Entry>& entries, std::vector<MagicEffectEntry>& effects) = 0;

 private:
  Core::KsrThreadGate& gate_;
  Core::GateJobLink job_;
  std::shared_mutex lock_;
  std::vector<Entry> entries_;
  std::vector<MagicEffectEntry> effects_;
  std::vector<Entry> scratchEntries_;  // KSR thread only
  std::vector<MagicEffectEntry> scratchEffects_;
};

class LocalPlayerSpellFormsControl final : public LocalPlayerFormsControlBase<Hly::ECS::Values::LocalSpellFormEntry> {
 public:
  explicit LocalPlayerSpellFormsControl(Core::KsrThreadGate& gate) : LocalPlayerFormsControlBase(gate) {
    StartRefreshing();
  }
  ~LocalPlayerSpellFormsControl() override { StopRefreshing(); }

 protected:
  void CollectEntries(std::vector<Hly::ECS::Values::LocalSpellFormEntry>& entries,
                      std::vector<MagicEffectEntry>& effects) override;
};

}  // namespace Keel::Control
