// Spell effects stay consistent across clients: other players' bound-item and clairvoyance effects
// do not run here, a local summon becomes a request the server settles (and the server's creature is
// handed to the game), and equipment applied for the server may enchant items. KSR thread.
#include <atomic>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/PuppetReferences.h"

namespace Keel::Hooks {

namespace magic_effect {

namespace Offsets = Game::Offsets;

constexpr std::size_t kFormType = 0x08;
constexpr std::size_t kLeveledListData = 0x48;
constexpr std::size_t kEffectElapsed = 0x08;
constexpr std::size_t kEffectCaster = 0x30;
constexpr std::size_t kEffectItem = 0x60;
constexpr std::size_t kEffectDelay = 0x74, kEffectDelayExtra = 0x94;
constexpr std::size_t kEffectBlockedA = 0x90, kEffectBlockedB = 0x92;
constexpr std::uint8_t kTypeLeveledList = 37;
// Request states the summon control keeps per effect.
constexpr std::uint8_t kAdopted = 1, kSettled = 2;

using EffectFn = void(GAME_CALL*)(std::uint8_t*);
using EnchantFn = void(GAME_CALL*)(void*, void*, void*, bool);
using RemoveFn = void(GAME_CALL*)(void*, std::uint8_t*);
using CreateFn = void*(GAME_CALL*)(void*, void*, const float*, const float*, void*, void*, void*);
EffectFn g_boundItem = nullptr, g_clairvoyance = nullptr, g_summonUpdate = nullptr, g_summonRemove = nullptr;
EnchantFn g_enchant = nullptr;
RemoveFn g_removeEffect = nullptr;
CreateFn g_createReference = nullptr;
std::atomic<const HookContext*> g_context{nullptr};
// Set only while one summon update hands the adopted creature to the game (KSR thread).
void* g_pendingSummonReference = nullptr;

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};
const Game::GameFn<void*(void*)> kPartActor{Offsets::MagicPartActor};
const Game::GameFn<void(void*, std::int32_t)> kEndEffect{Offsets::EndActiveEffect};
const Game::GameFn<std::uint16_t(void*)> kActorLevel{Offsets::ActorGetLevel};
const Game::GameFn<void(void*)> kConstructList{Offsets::ConstructFormList};
const Game::GameFn<void(void*)> kDestroyList{Offsets::DestroyFormList};
const Game::GameFn<void(void*, std::uint16_t, std::int32_t, void*)> kFillList{Offsets::FillFromLeveledList};
const Game::GameFn<void*(void*, std::int32_t)> kFirstForm{Offsets::FirstFormOfList};
const Game::GameFn<void()> kAfterPlayerEffectRemoved{Offsets::AfterPlayerEffectRemoved};

// The effect stores a caster part, not the actor itself, so kPartActor has to resolve it. A null
// effect or a missing caster gives null, which callers must handle.
void* CasterActor(std::uint8_t* effect) {
  void* caster = effect != nullptr ? Game::Field<void*>{kEffectCaster}.Read(effect) : nullptr;
  return caster != nullptr ? kPartActor(caster) : nullptr;
}

bool IsPuppet(void* actor) { return Game::HasPuppetBase(actor) || IsPuppetRef(g_context.load(), actor); }

// Drops the update completely for a known puppet. An effect whose caster cannot be resolved still
// goes to the game.
void SkipForPuppets(std::uint8_t* effect, EffectFn game) {
  void* actor = CasterActor(effect);
  if (actor != nullptr && IsPuppet(actor)) return;
  game(effect);
}
void GAME_CALL BoundItemEffectUpdate(std::uint8_t* effect) { SkipForPuppets(effect, g_boundItem); }
void GAME_CALL ClairvoyanceEffectUpdate(std::uint8_t* effect) { SkipForPuppets(effect, g_clairvoyance); }

void GAME_CALL AddObjectEnchantment(void* a, void* b, void* c, bool flag) {
  const HookContext* context = g_context.load();
  // A depth above zero means equipment is being applied right now. With depth 1 and flag false the
  // game receives true; with depth 0 the caller's flag passes through unchanged.
  const bool applying = context != nullptr && context->Controls.EquipmentControl->EquipApplyDepth() > 0;
  g_enchant(a, b, c, flag || applying);
}

// A leveled list resolves to its first form for the caster's level.
void* CreatureForm(void* item, void* caster) {
  // Forms of other types come back as they are, null included, so the caller's one null check
  // covers both a missing item and a list that yields nothing.
  if (item == nullptr || Game::Field<std::uint8_t>{kFormType}.Read(item) != kTypeLeveledList) return item;
  // Raw storage for a list object the game builds in place. kConstructList and kDestroyList must
  // stay paired around its use, and the form has to be fetched before the list is destroyed.
  alignas(16) std::uint8_t list[0x40] = {};
  kConstructList(list);
  kFillList(Game::Field<void*>{kLeveledListData}.Read(item), kActorLevel(caster), 1, list);
  void* form = kFirstForm(list, 0);
  kDestroyList(list);
  return form;
}

// Works as a small state machine over the request kept for this effect. With no request it waits
// until the effect is due, then records one; an adopted request links the creature and lets the
// game's update pick it up; a settled one runs the game's update as usual. The game's update is
// held back in between, because it would create a creature of its own.
void GAME_CALL SummonCreatureEffectUpdate(std::uint8_t* effect) {
  const HookContext* context = g_context.load();
  void* caster = CasterActor(effect);
  if (caster == nullptr || context == nullptr) {
    g_summonUpdate(effect);
    return;
  }
  Control::Contract::SummonControl& summons = *context->Controls.SummonControl;
  // A caster simulated elsewhere must not summon here. The request is looked up by the effect
  // pointer, so it is released before the effect is ended.
  if (!summons.IsCasterSimulatedHere(caster)) {
    summons.ReleaseRequest(effect);
    kEndEffect(effect, 0);
    return;
  }
  const Control::ByteLookup state = summons.TryGetRequestState(effect);
  if (state.Found) {
    if (state.Value == kSettled) {
      g_summonUpdate(effect);
    } else if (state.Value == kAdopted) {
      void* creature = summons.LinkToEffect(effect);
      // Without a creature to link, the effect ends here; running the game's update with nothing
      // pending would let it create its own.
      if (creature == nullptr) {
        kEndEffect(effect, 0);
        return;
      }
      // SummonCreateReference returns this pointer in place of a new reference. It is cleared
      // again after the update because the game may return without creating anything, and a
      // leftover would be handed to some later, unrelated creation.
      g_pendingSummonReference = creature;
      g_summonUpdate(effect);
      g_pendingSummonReference = nullptr;
    }
    return;  // any other state waits for the server
  }
  const float elapsed = Game::Field<float>{kEffectElapsed}.Read(effect);
  // Both delays add up. With 1.0 and 0.5 the effect is due at 1.5: at 1.2 the game's update still
  // runs, while at exactly 1.5 the summon becomes a request, provided both blocking bytes are
  // zero.
  const float due = Game::Field<float>{kEffectDelay}.Read(effect) + Game::Field<float>{kEffectDelayExtra}.Read(effect);
  if (elapsed < due || Game::Field<std::uint8_t>{kEffectBlockedA}.Read(effect) != 0 ||
      Game::Field<std::uint8_t>{kEffectBlockedB}.Read(effect) != 0) {
    g_summonUpdate(effect);
    return;
  }
  void* creature = CreatureForm(Game::Field<void*>{kEffectItem}.Read(effect), caster);
  if (creature == nullptr) {
    Core::Log(Core::kLogDefault, "[Summon] refId=0x{:08X} cast a summon effect with no creature, finishing it", Game::FormIdOf(caster));
    kEndEffect(effect, 0);
    return;
  }
  summons.RecordRequest(effect, caster, Game::FormIdOf(creature));  // the game creates no creature of its own
}

void GAME_CALL SummonCreatureEffectRemove(std::uint8_t* effect) {
  const HookContext* context = g_context.load();
  // The request goes first, while the effect that identifies it has not yet been through the
  // game's removal.
  if (context != nullptr) context->Controls.SummonControl->EndRequest(effect);
  g_summonRemove(effect);
}

void GAME_CALL MagicTargetRemoveActiveEffect(void* target, std::uint8_t* effect) {
  g_removeEffect(target, effect);
  void* player = *kPlayer;
  // The target is a part of an actor, so it is resolved before being compared with the player. The
  // follow-up call comes after the game's removal and is skipped for other actors.
  if (target != nullptr && player != nullptr && kPartActor(target) == player) kAfterPlayerEffectRemoved();
}

void* GAME_CALL SummonCreateReference(void* a, void* form, const float* position, const float* rotation, void* cell,
                                      void* f, void* g) {
  // Taking the pointer also clears it, so one adopted creature answers one creation; a second
  // creation within the same update goes to the game. Without a pending creature, every argument
  // passes through unchanged.
  if (void* adopted = g_pendingSummonReference) {
    g_pendingSummonReference = nullptr;
    return adopted;
  }
  return g_createReference(a, form, position, rotation, cell, f, g);
}

}  // namespace magic_effect

HookGroup MakeMagicEffectHooks(const HookContext& context) {
  using namespace magic_effect;
  // Stored ahead of registration so that the detours find a context; several of them also cope
  // with null.
  g_context.store(&context);
  HookGroup group;
  group.AddDetourHook<&BoundItemEffectUpdate>(Offsets::BoundItemEffectUpdate, &g_boundItem, HLY_W("BoundItemEffectUpdate"), true);
  group.AddDetourHook<&ClairvoyanceEffectUpdate>(Offsets::ClairvoyanceEffectUpdate, &g_clairvoyance,
                                                 HLY_W("ClairvoyanceEffectUpdate"), true);
  group.AddDetourHook<&AddObjectEnchantment>(Offsets::AddObjectEnchantment, &g_enchant, HLY_W("AddObjectEnchantment"), true);
  group.AddDetourHook<&SummonCreatureEffectUpdate>(Offsets::SummonCreatureEffectUpdate, &g_summonUpdate,
                                                   HLY_W("SummonCreatureEffectUpdate"), true);
  group.AddDetourHook<&SummonCreatureEffectRemove>(Offsets::SummonCreatureEffectRemove, &g_summonRemove,
                                                   HLY_W("SummonCreatureEffectRemove"), true);
  group.AddDetourHook<&MagicTargetRemoveActiveEffect>(Offsets::MagicTargetRemoveActiveEffect, &g_removeEffect,
                                                      HLY_W("MagicTargetRemoveActiveEffect"), true);
  group.AddDetourHook<&SummonCreateReference>(Offsets::CreateReferenceAt, &g_createReference,
                                              HLY_W("SummonCreateReference"), true);
  return group;
}

}  // namespace Keel::Hooks
