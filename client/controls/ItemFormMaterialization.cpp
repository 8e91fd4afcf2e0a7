// Potions and enchanted items other players made, filled into new forms of the older engine.
#include <cstdint>
#include <string>

#include "client/controls/FormMaterialization.h"
#include "client/controls/ItemFormLayout.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"

namespace Keel::Control {

namespace {
namespace off = Game::Offsets;
namespace lay = ItemLayout;

// Turns the parameters of potions and enchanted items into forms of the older engine. A potion is
// filled in place in a form the caller supplies, while CreateForm makes the item itself, has
// Materialize write its parts and build a second form for the enchantment, and then looks at the
// item's enchantment pointer to learn whether that worked. The enchantment is registered once it
// is attached, the item only afterwards. A text that cannot be set is logged and does not stop the
// rest.
const Game::GameFn<void*(std::uint8_t)> kCreateItemForm{off::CreateFormInstance};
const Game::GameFn<bool(void*, const char*, std::uint64_t)> kSetItemText{off::SetEngineString};
const Game::GameFn<void(void*, void*)> kPotionPostCreate{off::PotionFormPostCreate};
const Game::GameFn<void(void*, std::int32_t)> kEnchantableUpdate{off::EnchantablePartUpdate};

// The bytes of a text widened one by one, as the log lines show them.
std::string WidenedBytes(const std::string& bytes) {
  // Each byte counts as a code point of its own, so one from 0x80 up becomes two bytes of UTF-8:
  // 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. A name already in UTF-8 is widened again,
  // and C3 A9 is logged as C3 83 C2 A9.
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void* ItemPart(void* item, std::uint64_t descriptor) {
  return Game::CastForm(item, off::FormTypeDescriptor, descriptor);
}

// Sets an engine string field; false when the field's part is missing or the engine refuses.
bool SetText(void* part, std::size_t offset, const std::string& text) {
  if (part == nullptr) return false;
  return kSetItemText(static_cast<std::uint8_t*>(part) + offset, text.c_str(), 0);
}

void* NamePart(void* form) { return Game::GetFormNameComponent(form); }

void DestroyForm(void* form) {
  // Only bit 0x40 is cleared, so flags of 0x48 become 0x08. This comes before the virtual call,
  // after which the form must not be read again.
  lay::kFormFlags.Write(form, static_cast<std::uint8_t>(lay::kFormFlags.Read(form) & ~lay::kFlagBeforeDestroy));
  Game::VCall<void>(form, 0, std::int32_t{1});
}
}  // namespace

// An empty or refused text leaves its field as it was. Effects are appended, so a second run on
// the same form would add them twice.
void AlchemyFormMaterializationControl::Materialize(void* form, const AlchemyFormMaterializationParams& params) {
  lay::kPotionValue.Write(form, params.value);
  lay::kPotionFlags.Write(form, params.flags);
  lay::kPotionWeight.Write(form, params.weight);
  if (params.name.empty()) {
    Core::Log(Core::kLogError, "[AlchemyFormMaterialization] Form arrived with no name");
  } else if (!SetText(NamePart(form), 0x08, params.name)) {
    Core::Log(Core::kLogError, "[AlchemyFormMaterialization] Could not set name \"{}\"", WidenedBytes(params.name));
  }
  if (params.modelPath.empty()) {
    Core::Log(Core::kLogError, "[AlchemyFormMaterialization] Form arrived with no model path");
  } else if (!SetText(form, lay::kPotionModelPath, params.modelPath)) {
    Core::Log(Core::kLogError, "[AlchemyFormMaterialization] Could not set model path \"{}\"",
              WidenedBytes(params.modelPath));
  }
  if (params.iconPath.empty()) {
    Core::Log(Core::kLogError, "[AlchemyFormMaterialization] Form arrived with no icon path");
  } else if (!SetText(form, lay::kPotionIconPath, params.iconPath)) {
    Core::Log(Core::kLogError, "[AlchemyFormMaterialization] Could not set icon path \"{}\"",
              WidenedBytes(params.iconPath));
  }
  FormEngine::CreateEffects(static_cast<std::uint8_t*>(form) + lay::kPotionEffectList, params.effects);
}

void AlchemyFormMaterializationControl::OnFormCreated(void* form) { kPotionPostCreate(nullptr, form); }

// Returns the id of the registered item, or 0 on failure. The type is checked first, so a refused
// one leaves nothing to undo.
std::uint32_t EnchantedItemFormMaterializationControl::CreateForm(const EnchantedItemFormMaterializationParams& params) {
  if (!lay::IsEnchantableItemType(params.itemFormType)) {
    Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Form type {} is not an enchantable item type",
              params.itemFormType);
    return 0;
  }
  void* item = kCreateItemForm(params.itemFormType);
  if (item == nullptr) {
    Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Could not create a form of type {}",
              params.itemFormType);
    return 0;
  }
  Materialize(item, params);
  // Materialize returns nothing, so its outcome is read back from the item: the pointer is still
  // null if the enchantment could not be created, and the part is missing if the item cannot carry
  // one. An enchantment without effects is logged but still passes.
  void* enchantable = ItemPart(item, off::EnchantableItemDescriptor);
  if (enchantable == nullptr || lay::kEnchantableEnchantment.Read(enchantable) == nullptr) {
    // No enchantment is attached in either case, so the item is the only form to destroy here.
    DestroyForm(item);
    return 0;
  }
  kEnchantableUpdate(enchantable, 0);
  // Only a whole item reaches the game's registry: one given up on above was never registered, so
  // the game holds no form that is destroyed underneath it.
  FormEngine::RegisterWithDataHandler(item);
  const std::uint32_t formId = lay::kFormId.Read(item);
  // One path is enough to queue the pair; the other may be empty. The id and form type it is
  // queued under are also what publishing passes to ReadClasses.
  if (!params.blueprintClassPath.empty() || !params.bodyPartActorClassPath.empty()) {
    itemClasses_.QueueWrite(formId, params.itemFormType,
                            UeItemClasses{params.blueprintClassPath, params.bodyPartActorClassPath});
  }
  return formId;
}

// Writes a value only if the item has the part for it and silently passes over the rest, so weapon
// parameters have no effect on an item that is not a weapon.
void EnchantedItemFormMaterializationControl::Materialize(void* item,
                                                          const EnchantedItemFormMaterializationParams& params) {
  if (params.name.empty()) {
    Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Form arrived with no name");
  } else if (!SetText(NamePart(item), 0x08, params.name)) {
    Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Could not set name \"{}\"",
              WidenedBytes(params.name));
  }
  if (void* part = ItemPart(item, off::ValuePartDescriptor)) lay::kValue.Write(part, params.value);
  if (void* part = ItemPart(item, off::WeightPartDescriptor)) lay::kWeight.Write(part, params.weight);
  // Id 0 means no script and leaves the field alone, whereas an id that fails the check below is
  // logged and writes null.
  if (params.scriptFormId != 0) {
    if (void* part = ItemPart(item, off::ScriptPartDescriptor)) {
      void* script = Game::LookupForm(params.scriptFormId);
      // The id may belong to a form of another type, which must not end up in the script field.
      if (script == nullptr || lay::kFormType.Read(script) != lay::kTypeScript) {
        Core::Log(Core::kLogError,
                  "[EnchantedItemFormMaterialization] Script {:08X} does not exist; the item is created without it",
                  params.scriptFormId);
        script = nullptr;
      }
      lay::kScript.Write(part, script);
    }
  }
  if (void* part = ItemPart(item, off::HealthPartDescriptor)) lay::kHealth.Write(part, params.health);
  if (void* part = ItemPart(item, off::AttackDamagePartDescriptor)) lay::kAttackDamage.Write(part, params.attackDamage);
  if (void* weapon = ItemPart(item, off::WeaponDescriptor)) {
    lay::kWeaponType.Write(weapon, params.weaponType);
    lay::kWeaponSpeed.Write(weapon, params.weaponSpeed);
    lay::kWeaponReach.Write(weapon, params.weaponReach);
    lay::kWeaponFlags.Write(weapon, params.weaponFlags);
  }
  if (void* armor = ItemPart(item, off::ArmorDescriptor)) lay::kArmorRating.Write(armor, params.armorRating);

  // Unlike an empty name, an empty path is no error: the field keeps its value and nothing is
  // logged.
  auto setPath = [](void* part, std::size_t offset, const std::string& text, const char* label) {
    if (text.empty()) return;
    if (!SetText(part, offset, text)) {
      Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Could not set {} \"{}\"", label,
                WidenedBytes(text));
    }
  };
  if (void* model = ItemPart(item, off::ModelPartDescriptor)) {
    lay::kModelBound.Write(model, params.modelBound);
    setPath(model, lay::kModelPath, params.modelPath, "model path");
  }
  if (void* icon = ItemPart(item, off::IconPartDescriptor)) setPath(icon, lay::kIconPath, params.iconPath, "icon path");
  if (void* biped = ItemPart(item, off::BipedModelPartDescriptor)) {
    lay::kBipedSlots.Write(biped, params.bipedSlots);
    lay::kBipedFlags.Write(biped, params.bipedFlags);
    // These arrays and the offset tables in ItemLayout share one order and must change together.
    // Index 2, for instance, is the male ground model: its bound goes to 0x88 and its path to
    // 0x78.
    const float bounds[4] = {params.maleBipedModelBound, params.femaleBipedModelBound, params.maleGroundModelBound,
                             params.femaleGroundModelBound};
    const std::string* paths[4] = {&params.maleBipedModelPath, &params.femaleBipedModelPath,
                                   &params.maleGroundModelPath, &params.femaleGroundModelPath};
    static constexpr const char* kLabels[4] = {"male biped model path", "female biped model path",
                                               "male ground model path", "female ground model path"};
    for (int i = 0; i < 4; ++i) {
      Game::Field<float>{lay::kBipedModelBounds[i]}.Write(biped, bounds[i]);
      setPath(biped, lay::kBipedModelPaths[i], *paths[i], kLabels[i]);
    }
    setPath(biped, lay::kBipedIconPaths[0], params.maleIconPath, "male icon path");
    setPath(biped, lay::kBipedIconPaths[1], params.femaleIconPath, "female icon path");
  }

  const std::uint32_t itemId = lay::kFormId.Read(item);
  void* enchantment = kCreateItemForm(lay::kTypeEnchantment);
  if (enchantment == nullptr) {
    Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Could not create the enchantment of item {:08X}",
              itemId);
    // The item's enchantment pointer stays null, which CreateForm takes as failure and answers by
    // destroying the item.
    return;
  }
  lay::kEnchantmentType.Write(enchantment, params.enchantmentType);
  lay::kEnchantmentCharge.Write(enchantment, params.enchantmentCharge);
  lay::kEnchantmentCost.Write(enchantment, params.enchantmentCost);
  lay::kEnchantmentFlags.Write(enchantment, params.enchantmentFlags);
  // The enchantment bears the item's name. An empty one was already logged above, so it is skipped
  // quietly here.
  if (!params.name.empty() && !SetText(NamePart(enchantment), 0x08, params.name)) {
    Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Could not set enchantment name \"{}\"",
              WidenedBytes(params.name));
  }
  const std::size_t appended = FormEngine::CreateEffects(
      static_cast<std::uint8_t*>(enchantment) + lay::kEnchantmentEffectList, params.effects);
  if (appended == 0) {
    Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Enchantment of item {:08X} has none of its {} effect(s)",
              itemId, params.effects.size());
  }
  if (void* enchantable = ItemPart(item, off::EnchantableItemDescriptor)) {
    // This pointer is what CreateForm checks for. The charge below is the item's own 16-bit field,
    // apart from the 32-bit one in the enchantment.
    lay::kEnchantableEnchantment.Write(enchantable, enchantment);
    lay::kEnchantableCharge.Write(enchantable, params.maxCharge);
    FormEngine::RegisterWithDataHandler(enchantment);  // attached: it stays with the item
    return;
  }
  Core::Log(Core::kLogError, "[EnchantedItemFormMaterialization] Item {:08X} of type {} cannot carry an enchantment",
            itemId, lay::kFormType.Read(item));
  // It was neither attached nor registered, so it has to be released here.
  DestroyForm(enchantment);
}

}  // namespace Keel::Control
