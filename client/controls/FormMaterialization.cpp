/*
 * Wraps the engine calls that create and register forms, and fills spell forms from plain
 * parameters. Materialize writes the spell's own fields, then CreateEffects turns each entry into
 * an engine effect item and appends it to the form's list.
 */
#include "client/controls/FormMaterialization.h"

#include <cstring>

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/controls/SpellFormLayout.h"

namespace Keel::Control {

namespace {
namespace off = Game::Offsets;

const Game::GameFn<void*(std::uint8_t)> kCreateFormInstance{off::CreateFormInstance};
const Game::GameGlobal<void*> kReferenceCreator{off::ReferenceCreatorGlobal};
const Game::GameFn<void(void*, void*)> kRegisterCreatedForm{off::RegisterCreatedForm};
const Game::GameFn<void*(std::uint32_t)> kLookupEffectSetting{off::LookupEffectSetting};
const Game::GameFn<void*(std::size_t)> kAllocate{off::GameAllocate};
const Game::GameFn<void(void*, void*)> kInitEffectItem{off::InitEffectItem};
const Game::GameFn<void(void*, void*)> kAppendToList{off::AppendToEngineList};


constexpr std::size_t kEffectItemSize = 56;
constexpr Game::Field<std::uint32_t> kItemMagnitude{0x0C};
constexpr Game::Field<std::uint32_t> kItemArea{0x10};
constexpr Game::Field<std::uint32_t> kItemDuration{0x14};
constexpr Game::Field<std::int32_t> kItemRange{0x18};
constexpr Game::Field<std::uint32_t> kItemActorValue{0x1C};
}  // namespace

namespace FormEngine {
void* CreateFormInstance(std::uint8_t formType) { return kCreateFormInstance(formType); }
// The handler is read at each call: the engine may replace it.
void RegisterWithDataHandler(void* form) { kRegisterCreatedForm(*kReferenceCreator, form); }
std::uint32_t FormIdOf(const void* form) { return SpellLayout::kFormId.Read(form); }
}  // namespace FormEngine

std::size_t FormEngine::CreateEffects(void* list, const std::vector<MagicEffectEntry>& effects) {
  std::size_t appended = 0;
  for (const MagicEffectEntry& effect : effects) {
    void* setting = kLookupEffectSetting(effect.EffectCode);
    // The setting is looked up first, so an unknown effect code allocates nothing.
    void* item = setting != nullptr ? kAllocate(kEffectItemSize) : nullptr;
    if (item == nullptr) {
      Core::Log(Core::kLogWarning, "[FormMaterialization] CreateEffectItem(effectCode={}) returned null.",
                effect.EffectCode);
      continue;
    }
    std::memset(item, 0, kEffectItemSize);
    // The item is assembled by hand in zeroed memory, so its virtual table pointer is written
    // here, as an offset from the game's load address.
    const std::uintptr_t vtable = Core::g_GameBase + off::EffectItemVTable;
    std::memcpy(item, &vtable, sizeof vtable);
    kInitEffectItem(item, setting);
    // Written after kInitEffectItem, so the initialiser cannot overwrite the entry's values; the
    // item joins the list only when it is filled.
    kItemMagnitude.Write(item, effect.Magnitude);
    kItemArea.Write(item, effect.Area);
    kItemDuration.Write(item, effect.Duration);
    kItemRange.Write(item, effect.Range);
    kItemActorValue.Write(item, effect.ActorValueOrOther);
    kAppendToList(list, item);
    ++appended;
  }
  return appended;
}

void SpellFormMaterializationControl::Materialize(void* form, const SpellFormMaterializationParams& params) {
  SpellLayout::kSpellType.Write(form, params.spellType);
  SpellLayout::kMagickaCost.Write(form, params.magickaCost);
  SpellLayout::kFlags.Write(form, params.flags);
  // kEffectList is a byte offset, hence the cast. A skipped effect does not fail the form: three
  // entries with one unknown code give a spell with two effects.
  FormEngine::CreateEffects(static_cast<std::uint8_t*>(form) + SpellLayout::kEffectList, params.effects);
}

}  // namespace Keel::Control
