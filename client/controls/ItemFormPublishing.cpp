// The local player's own potions and enchanted items, collected for the managed client to share.
#include <cstdint>
#include <cstring>
#include <string>

#include "client/controls/ItemFormLayout.h"
#include "client/controls/LocalPlayerForms.h"
#include "client/engine/detours/LocalizationBypass.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"

namespace Keel::Control {

namespace {
namespace off = Game::Offsets;
namespace lay = ItemLayout;
using Hly::ECS::Values::EntryText;
using Hly::ECS::Values::LocalAlchemyFormEntry;
using Hly::ECS::Values::LocalEnchantedItemFormEntry;

// Reads the player's inventory out of the older engine's memory and turns run-time potions and
// enchanted items into flat entries. ForEachCreatedStack finds the stacks, and each CollectEntries
// filters them and copies the fields, with names going through ResolveFormName and texts through
// CopyBoundedString. Effects do not sit in the entry but in one shared vector, of which an entry
// holds a start and a count. ResolveUeClasses works on a list of enchanted entries already
// collected: it adds the Unreal class paths or holds an entry back.
const Game::GameGlobal<void*> kPublishPlayer{off::PlayerCharacter};
constexpr Game::Field<void*> kFirstExtra{0x90};
constexpr Game::Field<std::uint8_t> kExtraType{0x08};
constexpr Game::Field<void*> kExtraNext{0x10};
constexpr Game::Field<void*> kExtraData{0x18};
constexpr std::uint8_t kExtraInventoryChanges = 0x1A;
// A list node is {item, next}. Offset 0 also serves to read the first node's pointer out of the
// inventory changes.
constexpr Game::Field<void*> kListItem{0x00};
constexpr Game::Field<void*> kListNext{0x08};
constexpr Game::Field<std::int32_t> kStackCount{0x08};
constexpr Game::Field<void*> kStackForm{0x10};
constexpr Game::Field<MagicEffectEntry> kItemEffect{0x08};
constexpr char kUserInputTag[] = "UI_UserInputText_";
// Less the terminating zero, which makes 17 characters.
constexpr std::size_t kUserInputTagLength = sizeof kUserInputTag - 1;

// Every inventory stack of the player with a form and a positive count whose form is a run-time one.
template <class Visit>
void ForEachCreatedStack(Visit&& visit) {
  const void* player = *kPublishPlayer;
  if (player == nullptr) return;
  // The extras form a linked chain; it is followed until the one of type 0x1A turns up or the
  // chain ends.
  const void* extra = kFirstExtra.Read(player);
  while (extra != nullptr && kExtraType.Read(extra) != kExtraInventoryChanges) extra = kExtraNext.Read(extra);
  if (extra == nullptr) return;
  const void* changes = kExtraData.Read(extra);
  if (changes == nullptr) return;
  for (const void* node = kListItem.Read(changes); node != nullptr; node = kListNext.Read(node)) {
    const void* stack = kListItem.Read(node);
    if (stack == nullptr) continue;
    void* form = kStackForm.Read(stack);
    const std::int32_t count = kStackCount.Read(stack);
    // The null test has to come first, as the id is read through the form. Ids below
    // kFirstDynamicFormId are left out. Stacks are not merged: a form held in two of them is
    // visited twice.
    if (form == nullptr || count <= 0 || lay::kFormId.Read(form) < kFirstDynamicFormId) continue;
    visit(form, count);
  }
}

// Counts the effects added, not the nodes passed: nodes holding A, null and B add two effects and
// return 2. The first node is embedded in its owner, so it exists even where it holds no item.
std::int32_t AppendItemEffects(const void* node, std::vector<MagicEffectEntry>& effects) {
  std::int32_t count = 0;
  for (; node != nullptr; node = kListNext.Read(node)) {
    const void* item = kListItem.Read(node);
    if (item == nullptr) continue;
    effects.push_back(kItemEffect.Read(item));
    ++count;
  }
  return count;
}

// Gives the address inside the owner and reads no pointer from it, since the first effect node is
// part of the form.
const void* NodeAt(const void* owner, std::size_t offset) { return static_cast<const std::uint8_t*>(owner) + offset; }
std::string TextOf(const void* object, std::size_t offset) {
  // TextAt returns the stored pointer as it is, and a std::string must not be built from null.
  const char* text = lay::TextAt(object, offset);
  return text == nullptr ? std::string() : std::string(text);
}
void* PublishPart(void* form, std::uint64_t descriptor) {
  return Game::CastForm(form, off::FormTypeDescriptor, descriptor);
}

constexpr const char* kAlchemyControl = "LocalPlayerAlchemyForms";
constexpr const char* kEnchantedControl = "LocalPlayerEnchantedItemForms";
}  // namespace

// An ordinary name is returned unchanged. One containing the user input tag stands for text the
// player typed and is passed to the resolver, whose answer counts only if it is not empty and no
// longer contains the tag.
std::string ResolveFormName(void* form, const GameTextResolver& resolve) {
  void* part = Game::GetFormNameComponent(form);
  const char* raw = part != nullptr ? lay::TextAt(part, 0x08) : nullptr;
  if (raw == nullptr) return {};
  std::string name(raw);
  if (name.size() < kUserInputTagLength || name.find(kUserInputTag) == std::string::npos) return name;
  // Without a resolver the name stands in for the answer; it still contains the tag and so ends in
  // the error below.
  std::string text = resolve ? resolve(raw) : name;
  if (!text.empty() && (text.size() < kUserInputTagLength || text.find(kUserInputTag) == std::string::npos)) {
    return Hooks::LocalizationBypassHook::MakeBypassText(text);
  }
  Core::Log(Core::kLogError, "[NameResolution] Name tag \"{}\" of form {:08X} did not resolve to any text", name,
            lay::kFormId.Read(form));
  // Still the tag or empty, and without MakeBypassText. The callers publish the entry all the
  // same.
  return text;
}

// Lengths are in bytes. A text of exactly Capacity bytes is kept whole and not logged; a longer
// one loses its end. The bytes after the text stay zero from the initialization.
EntryText CopyBoundedString(const std::string& text, const char* label, std::uint32_t formId, const char* control) {
  EntryText out{};
  std::size_t kept = text.size();
  if (kept > EntryText::Capacity) {
    Core::Log(Core::kLogError,
              "[{}] {} string of form {:08X} has a length of {} which exceeds the capacity of {}. The string will be "
              "truncated to fit.",
              control, label, formId, text.size(), EntryText::Capacity);
    kept = EntryText::Capacity;
  }
  std::memcpy(out.payload, text.data(), kept);
  // The length is stored in one byte, so this relies on Capacity being at most 255.
  out.length = static_cast<std::uint8_t>(kept);
  out.form = EntryText::Utf8;
  return out;
}

// Appends to both vectors without clearing them. The stack's count is ignored: the entry describes
// the form, not how many the player has.
void LocalPlayerAlchemyFormsControl::CollectEntries(std::vector<LocalAlchemyFormEntry>& entries,
                                                    std::vector<MagicEffectEntry>& effects) {
  ForEachCreatedStack([&](void* form, std::int32_t) {
    if (lay::kFormType.Read(form) != lay::kTypePotion) return;
    LocalAlchemyFormEntry entry{};
    entry.FormId = lay::kFormId.Read(form);
    entry.Value = lay::kPotionValue.Read(form);
    entry.Weight = lay::kPotionWeight.Read(form);
    entry.Flags = lay::kPotionFlags.Read(form);
    entry.Name = CopyBoundedString(ResolveFormName(form, resolve_), "Name", entry.FormId, kAlchemyControl);
    entry.ModelPath =
        CopyBoundedString(TextOf(form, lay::kPotionModelPath), "Model path", entry.FormId, kAlchemyControl);
    entry.IconPath = CopyBoundedString(TextOf(form, lay::kPotionIconPath), "Icon path", entry.FormId, kAlchemyControl);
    // Must be taken before the effects are appended. With 5 effects already in the vector, a
    // potion with 2 gets start 5 and count 2, and the next entry starts at 7.
    entry.EffectsStart = static_cast<std::int32_t>(effects.size());
    entry.EffectsCount = AppendItemEffects(NodeAt(form, lay::kPotionFirstEffectNode), effects);
    entries.push_back(entry);
  });
}

void LocalPlayerEnchantedItemFormsControl::CollectEntries(std::vector<LocalEnchantedItemFormEntry>& entries,
                                                          std::vector<MagicEffectEntry>& effects) {
  ForEachCreatedStack([&](void* form, std::int32_t) {
    void* enchantable = PublishPart(form, off::EnchantableItemDescriptor);
    if (enchantable == nullptr) return;
    // Having the part only means the item could be enchanted; without an enchantment in it the
    // item is not collected.
    const void* enchantment = lay::kEnchantableEnchantment.Read(enchantable);
    if (enchantment == nullptr) return;
    const std::uint32_t formId = lay::kFormId.Read(form);
    const std::uint8_t type = lay::kFormType.Read(form);
    // CreateForm refuses the same types on the receiving side. The insert succeeds only for an id
    // not yet in the set, so repeated collections do not repeat the warning.
    if (!lay::IsEnchantableItemType(type)) {
      if (warnedFormIds_.Get().insert(formId).second) {
        Core::Log(Core::kLogWarning,
                  "[LocalPlayerEnchantedItemForms] Enchanted item {:08X} has form type {}, which is not synchronized.",
                  formId, type);
      }
      return;
    }
    auto copy = [&](const std::string& text, const char* label) {
      return CopyBoundedString(text, label, formId, kEnchantedControl);
    };
    // Starts zeroed, so the fields of a part the item lacks are published as zero or empty text.
    LocalEnchantedItemFormEntry entry{};
    entry.FormId = formId;
    entry.ItemFormType = type;
    entry.Name = copy(ResolveFormName(form, resolve_), "Name");
    entry.MaxCharge = lay::kEnchantableCharge.Read(enchantable);
    if (void* part = PublishPart(form, off::ValuePartDescriptor)) entry.Value = lay::kValue.Read(part);
    if (void* part = PublishPart(form, off::WeightPartDescriptor)) entry.Weight = lay::kWeight.Read(part);
    if (void* part = PublishPart(form, off::ScriptPartDescriptor)) {
      const void* script = lay::kScript.Read(part);
      // Materialize reads 0 as "no script".
      entry.ScriptFormId = script != nullptr ? lay::kFormId.Read(script) : 0;
    }
    if (void* part = PublishPart(form, off::HealthPartDescriptor)) entry.Health = lay::kHealth.Read(part);
    if (void* part = PublishPart(form, off::AttackDamagePartDescriptor)) entry.AttackDamage = lay::kAttackDamage.Read(part);
    if (void* weapon = PublishPart(form, off::WeaponDescriptor)) {
      entry.WeaponType = lay::kWeaponType.Read(weapon);
      entry.WeaponSpeed = lay::kWeaponSpeed.Read(weapon);
      entry.WeaponReach = lay::kWeaponReach.Read(weapon);
      entry.WeaponFlags = lay::kWeaponFlags.Read(weapon);
    }
    if (void* armor = PublishPart(form, off::ArmorDescriptor)) entry.ArmorRating = lay::kArmorRating.Read(armor);
    if (void* model = PublishPart(form, off::ModelPartDescriptor)) {
      entry.ModelPath = copy(TextOf(model, lay::kModelPath), "Model path");
      entry.ModelBound = lay::kModelBound.Read(model);
    }
    if (void* icon = PublishPart(form, off::IconPartDescriptor)) entry.IconPath = copy(TextOf(icon, lay::kIconPath), "Icon path");
    if (void* biped = PublishPart(form, off::BipedModelPartDescriptor)) {
      entry.BipedSlots = lay::kBipedSlots.Read(biped);
      entry.BipedFlags = lay::kBipedFlags.Read(biped);
      // Same order as the offset tables: index 1 is the female biped model, with its path read
      // from 0x48 and its bound from 0x58.
      EntryText* paths[4] = {&entry.MaleBipedModelPath, &entry.FemaleBipedModelPath, &entry.MaleGroundModelPath,
                             &entry.FemaleGroundModelPath};
      float* bounds[4] = {&entry.MaleBipedModelBound, &entry.FemaleBipedModelBound, &entry.MaleGroundModelBound,
                          &entry.FemaleGroundModelBound};
      static constexpr const char* kLabels[4] = {"Male biped model path", "Female biped model path",
                                                 "Male ground model path", "Female ground model path"};
      for (int i = 0; i < 4; ++i) {
        *paths[i] = copy(TextOf(biped, lay::kBipedModelPaths[i]), kLabels[i]);
        *bounds[i] = Game::Field<float>{lay::kBipedModelBounds[i]}.Read(biped);
      }
      entry.MaleIconPath = copy(TextOf(biped, lay::kBipedIconPaths[0]), "Male icon path");
      entry.FemaleIconPath = copy(TextOf(biped, lay::kBipedIconPaths[1]), "Female icon path");
    }
    entry.EnchantmentType = lay::kEnchantmentType.Read(enchantment);
    entry.EnchantmentCharge = lay::kEnchantmentCharge.Read(enchantment);
    entry.EnchantmentCost = lay::kEnchantmentCost.Read(enchantment);
    entry.EnchantmentFlags = lay::kEnchantmentFlags.Read(enchantment);
    // The effects hang on the enchantment form, not on the item.
    entry.EffectsStart = static_cast<std::int32_t>(effects.size());
    entry.EffectsCount = AppendItemEffects(NodeAt(enchantment, lay::kEnchantmentFirstEffectNode), effects);
    // The two Unreal class paths are still empty here; ResolveUeClasses fills them in.
    entries.push_back(entry);
  });
}

// An item whose Unreal object is missing is withheld for a while, so it is not shared with
// placeholder classes while the game is still making the object; after that it goes without them.
void LocalPlayerEnchantedItemFormsControl::ResolveUeClasses(NativeList<LocalEnchantedItemFormEntry>& entries) {
  // Built anew on each pass, so ids that are no longer listed, or whose classes were found, drop
  // out and would start again from 0. Counts are read from the old map, so an id listed twice in
  // one pass counts once.
  std::unordered_map<std::uint32_t, std::uint32_t> attempts;
  // Runs backwards so that removing an entry does not disturb the ones still to be visited.
  for (std::int32_t i = entries.Count() - 1; i >= 0; --i) {
    LocalEnchantedItemFormEntry& entry = entries[i];
    if (auto classes = itemClasses_.ReadClasses(entry.FormId, entry.ItemFormType)) {
      entry.BlueprintClassPath = CopyBoundedString(classes->blueprintClassPath, "Blueprint class path", entry.FormId,
                                                   kEnchantedControl);
      entry.BodyPartActorClassPath = CopyBoundedString(classes->bodyPartActorClassPath, "Body part actor class path",
                                                       entry.FormId, kEnchantedControl);
      continue;
    }
    const auto known = ueClassAttempts_.find(entry.FormId);
    const std::uint32_t old = known == ueClassAttempts_.end() ? 0 : known->second;
    // Were kWithheldPublishes 3, passes one to three would store 1, 2 and 3 and remove the entry;
    // the fourth finds 3, logs and publishes.
    if (old < kWithheldPublishes) {
      // Stored before RemoveAt, because entry refers to the element being removed. The effects
      // vector is not touched, so the start values of the remaining entries still hold.
      attempts[entry.FormId] = old + 1;
      entries.RemoveAt(i);
      continue;
    }
    if (old == kWithheldPublishes) {
      Core::Log(Core::kLogWarning,
                "[LocalPlayerEnchantedItemForms] UE has no UObject for enchanted item {:08X}; it is published without "
                "its UE classes.",
                entry.FormId);
    }
    // A value past the limit meets neither test above, so later passes publish the item without
    // logging again.
    attempts[entry.FormId] = kWithheldPublishes + 2;
  }
  ueClassAttempts_ = std::move(attempts);
}

}  // namespace Keel::Control
