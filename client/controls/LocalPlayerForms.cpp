/*
 * Collects the snapshot of the player's run-time created spells that the base class's Refresh
 * stores for publishing. The walk goes from the player to its base form's spell list and flattens
 * each kept spell into one entry, with its effects appended to a second vector they share. Refresh
 * empties both vectors first, so the stored starts count from zero; without a player or base form
 * both stay empty.
 */
#include "client/controls/LocalPlayerForms.h"

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/controls/SpellFormLayout.h"

namespace Keel::Control {

namespace {
const Game::GameGlobal<void*> kPlayer{Game::Offsets::PlayerCharacter};
constexpr Game::Field<void*> kBaseForm{0x50};
constexpr std::size_t kSpellListNode = 0xA0;  // embedded first node of the base form's spell list
constexpr Game::Field<void*> kNodeItem{0x00};
constexpr Game::Field<void*> kNodeNext{0x08};
constexpr Game::Field<MagicEffectEntry> kEffectEntry{0x08};

const void* NodeAt(const void* owner, std::size_t offset) { return static_cast<const std::uint8_t*>(owner) + offset; }

// Appends every effect item of the list that starts at node; returns how many.
std::int32_t AppendEffects(const void* node, std::vector<MagicEffectEntry>& effects) {
  std::int32_t count = 0;
  for (; node != nullptr; node = kNodeNext.Read(node)) {
    const void* item = kNodeItem.Read(node);
    if (item == nullptr) continue;
    effects.push_back(kEffectEntry.Read(item));
    ++count;
  }
  return count;
}
}  // namespace

void LocalPlayerSpellFormsControl::CollectEntries(std::vector<Hly::ECS::Values::LocalSpellFormEntry>& entries,
                                                  std::vector<MagicEffectEntry>& effects) {
  const void* player = *kPlayer;
  if (player == nullptr) return;
  const void* base = kBaseForm.Read(player);
  if (base == nullptr) return;
  // The first node lies inside the base form, so its address is taken instead of reading a pointer
  // there.
  for (const void* node = NodeAt(base, kSpellListNode); node != nullptr; node = kNodeNext.Read(node)) {
    const void* spell = kNodeItem.Read(node);
    if (spell == nullptr || SpellLayout::kFormId.Read(spell) < kFirstDynamicFormId) continue;
    Hly::ECS::Values::LocalSpellFormEntry entry{};
    entry.FormId = SpellLayout::kFormId.Read(spell);
    entry.MagickaCost = SpellLayout::kMagickaCost.Read(spell);
    entry.SpellType = static_cast<std::uint32_t>(SpellLayout::kSpellType.Read(spell));
    entry.Flags = SpellLayout::kFlags.Read(spell);
    // Taken before the effects are appended: with 3 already collected, a spell with 2 gets start 3
    // and count 2, and the next starts at 5.
    entry.EffectsStart = static_cast<std::int32_t>(effects.size());
    entry.EffectsCount = AppendEffects(NodeAt(spell, SpellLayout::kFirstEffectNode), effects);
    entries.push_back(entry);
  }
}

}  // namespace Keel::Control
