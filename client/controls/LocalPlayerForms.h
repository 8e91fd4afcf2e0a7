// Publishes the local player's own created forms to the managed client, which shares them. The KSR
// thread collects a snapshot every tick; the game thread copies the latest whole snapshot into the
// managed lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/controls/FormMaterialization.h"
#include "client/controls/GameFlowControl.h"
#include "client/controls/GameText.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "native/native_list.hpp"
#include "native/native_string.hpp"

namespace Hly::ECS::Values {

using EntryText = Quenby::Native::Container::NativeString256;
// Entries compare texts over all their bytes: the managed copy ends up byte for byte the same.
inline bool SameText(const EntryText& a, const EntryText& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct LocalAlchemyFormEntry {
  std::uint32_t FormId;
  std::uint32_t Value;
  float Weight;
  std::uint8_t Flags;
  std::int32_t EffectsStart;
  std::int32_t EffectsCount;
  EntryText Name;
  EntryText ModelPath;
  EntryText IconPath;
  bool operator==(const LocalAlchemyFormEntry& o) const {
    return FormId == o.FormId && Value == o.Value && Weight == o.Weight && Flags == o.Flags &&
           EffectsStart == o.EffectsStart && EffectsCount == o.EffectsCount && SameText(Name, o.Name) &&
           SameText(ModelPath, o.ModelPath) && SameText(IconPath, o.IconPath);
  }
};
static_assert(sizeof(LocalAlchemyFormEntry) == 792 && offsetof(LocalAlchemyFormEntry, EffectsStart) == 16 &&
              offsetof(LocalAlchemyFormEntry, Name) == 24 && offsetof(LocalAlchemyFormEntry, IconPath) == 536);

struct LocalEnchantedItemFormEntry {
  std::uint32_t FormId;
  std::uint8_t ItemFormType;
  std::uint8_t BipedFlags;
  std::uint16_t MaxCharge;
  std::int32_t Value;
  float Weight;
  std::uint32_t ScriptFormId;
  std::uint32_t Health;
  std::uint16_t AttackDamage;
  std::uint16_t ArmorRating;
  std::uint32_t WeaponType;
  float WeaponSpeed;
  float WeaponReach;
  std::uint32_t WeaponFlags;
  float ModelBound;
  std::uint16_t BipedSlots;
  float MaleBipedModelBound;
  float FemaleBipedModelBound;
  float MaleGroundModelBound;
  float FemaleGroundModelBound;
  std::int32_t EnchantmentType;
  std::int32_t EnchantmentCharge;
  std::int32_t EnchantmentCost;
  std::uint8_t EnchantmentFlags;
  std::int32_t EffectsStart;
  std::int32_t EffectsCount;
  EntryText Name;
  EntryText ModelPath;
  EntryText IconPath;
  EntryText MaleBipedModelPath;
  EntryText FemaleBipedModelPath;
  EntryText MaleGroundModelPath;
  EntryText FemaleGroundModelPath;
  EntryText MaleIconPath;
  EntryText FemaleIconPath;
  EntryText BlueprintClassPath;
  EntryText BodyPartActorClassPath;
  bool operator==(const LocalEnchantedItemFormEntry& o) const {
    return FormId == o.FormId && ItemFormType == o.ItemFormType && BipedFlags == o.BipedFlags &&
           MaxCharge == o.MaxCharge && Value == o.Value && Weight == o.Weight && ScriptFormId == o.ScriptFormId &&
           Health == o.Health && AttackDamage == o.AttackDamage && ArmorRating == o.ArmorRating &&
           WeaponType == o.WeaponType && WeaponSpeed == o.WeaponSpeed && WeaponReach == o.WeaponReach &&
           WeaponFlags == o.WeaponFlags && ModelBound == o.ModelBound && BipedSlots == o.BipedSlots &&
           MaleBipedModelBound == o.MaleBipedModelBound && FemaleBipedModelBound == o.FemaleBipedModelBound &&
           MaleGroundModelBound == o.MaleGroundModelBound && FemaleGroundModelBound == o.FemaleGroundModelBound &&
           EnchantmentType == o.EnchantmentType && EnchantmentCharge == o.EnchantmentCharge &&
           EnchantmentCost == o.EnchantmentCost && EnchantmentFlags == o.EnchantmentFlags &&
           EffectsStart == o.EffectsStart && EffectsCount == o.EffectsCount && SameText(Name, o.Name) &&
           SameText(ModelPath, o.ModelPath) && SameText(IconPath, o.IconPath) &&
           SameText(MaleBipedModelPath, o.MaleBipedModelPath) && SameText(FemaleBipedModelPath, o.FemaleBipedModelPath) &&
           SameText(MaleGroundModelPath, o.MaleGroundModelPath) &&
           SameText(FemaleGroundModelPath, o.FemaleGroundModelPath) && SameText(MaleIconPath, o.MaleIconPath) &&
           SameText(FemaleIconPath, o.FemaleIconPath) && SameText(BlueprintClassPath, o.BlueprintClassPath) &&
           SameText(BodyPartActorClassPath, o.BodyPartActorClassPath);
  }
};
static_assert(sizeof(LocalEnchantedItemFormEntry) == 2908 && offsetof(LocalEnchantedItemFormEntry, MaxCharge) == 6 &&
              offsetof(LocalEnchantedItemFormEntry, BipedSlots) == 48 &&
              offsetof(LocalEnchantedItemFormEntry, MaleBipedModelBound) == 52 &&
              offsetof(LocalEnchantedItemFormEntry, EnchantmentFlags) == 80 &&
              offsetof(LocalEnchantedItemFormEntry, EffectsStart) == 84 &&
              offsetof(LocalEnchantedItemFormEntry, Name) == 92 &&
              offsetof(LocalEnchantedItemFormEntry, FemaleIconPath) == 2140 &&
              offsetof(LocalEnchantedItemFormEntry, BodyPartActorClassPath) == 2652);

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
    gate_.AddRecurring(jobs_.Job([](LocalPlayerFormsControlBase& self) { self.Refresh(); }));
  }
  // Called first by the most derived destructor: no KSR pass may reach a control being destroyed.
  void StopRefreshing() { jobs_.Release(); }
  virtual void ResolveUeClasses(NativeList<Entry>& /*entries*/) {}
  virtual void CollectEntries(std::vector<Entry>& entries, std::vector<MagicEffectEntry>& effects) = 0;

 private:
  Core::KsrThreadGate& gate_;
  Core::GateJobOwner<LocalPlayerFormsControlBase> jobs_{this};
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

// A game text key to display text (the game's own lookup); the key itself when it gives nothing.
using GameTextResolver = std::function<std::string(const char* key)>;

// The game's own text lookup.
inline GameTextResolver GameTextLookup() {
  return [](const char* key) { return ResolveGameText(key); };
}

// The display name of a form: names holding the user-input tag are looked up and, once resolved,
// written in the form the game shows verbatim.
std::string ResolveFormName(void* form, const GameTextResolver& resolve);
// At most 254 bytes of text (form 0, the rest zero); a longer text is cut with the error line of
// the control named by `control`.
Hly::ECS::Values::EntryText CopyBoundedString(const std::string& text, const char* label, std::uint32_t formId,
                                              const char* control);

class LocalPlayerAlchemyFormsControl final
    : public LocalPlayerFormsControlBase<Hly::ECS::Values::LocalAlchemyFormEntry> {
 public:
  LocalPlayerAlchemyFormsControl(Core::KsrThreadGate& gate, GameTextResolver resolve)
      : LocalPlayerFormsControlBase(gate), resolve_(std::move(resolve)) {
    StartRefreshing();
  }
  ~LocalPlayerAlchemyFormsControl() override { StopRefreshing(); }

 protected:
  void CollectEntries(std::vector<Hly::ECS::Values::LocalAlchemyFormEntry>& entries,
                      std::vector<MagicEffectEntry>& effects) override;

 private:
  GameTextResolver resolve_;
};

class LocalPlayerEnchantedItemFormsControl final
    : public LocalPlayerFormsControlBase<Hly::ECS::Values::LocalEnchantedItemFormEntry> {
 public:
  // Publishes without classes once an item's Unreal object has been missing this many times.
  static constexpr std::uint32_t kWithheldPublishes = 599;
  LocalPlayerEnchantedItemFormsControl(Core::KsrThreadGate& gate, Contract::GameFlowControl& flow,
                                       ItemClassesAccess& itemClasses, GameTextResolver resolve)
      : LocalPlayerFormsControlBase(gate), itemClasses_(itemClasses), warnedFormIds_(flow), resolve_(std::move(resolve)) {
    StartRefreshing();
  }
  ~LocalPlayerEnchantedItemFormsControl() override { StopRefreshing(); }

 protected:
  void ResolveUeClasses(NativeList<Hly::ECS::Values::LocalEnchantedItemFormEntry>& entries) override;
  void CollectEntries(std::vector<Hly::ECS::Values::LocalEnchantedItemFormEntry>& entries,
                      std::vector<MagicEffectEntry>& effects) override;

 private:
  ItemClassesAccess& itemClasses_;
  KsrSessionScoped<std::unordered_set<std::uint32_t>> warnedFormIds_;  // KSR thread
  std::unordered_map<std::uint32_t, std::uint32_t> ueClassAttempts_;    // game thread
  GameTextResolver resolve_;
};

}  // namespace Keel::Control
