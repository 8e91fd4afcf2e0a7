/*
 * Records main-character and NPC pawns as the spawn callbacks report them, and uses the stored
 * refId to find a pawn's KSR actor when a spell is cast. A cast refreshes the refId, goes through
 * the gate to the actor's caster, and comes back through the UE job queue to call the pawn's
 * script function. The records are shared between those threads under lock_. Because a queued job
 * holds a bare pawn address, it also carries a registration number and stops once that number no
 * longer matches. Separate paths read a pawn's current spell and pick its cast animation.
 */
#include "client/controls/MagicControl.h"

#include <Unreal/UClass.hpp>

#include <mutex>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;

constexpr std::size_t kMagicCaster = 0x148;
// VCall takes a table index: byte offset 0x68 over 8-byte entries is entry 13.
constexpr std::size_t kCurrentItemSlot = 0x68 / 8;
constexpr std::size_t kPlayerPreferredItem = 0x8F0;
constexpr std::size_t kPlayerItemHolder = 0x8F8;

const Game::GameFn<void(void*, void*, std::uint64_t, std::uint64_t)> kCasterCastMagicItem{Offsets::CasterCastMagicItem};

// The caster is part of the actor itself, so this adds the offset and reads nothing. A null actor
// would give the non-null address 0x148, so callers check the actor first.
void* CasterOf(void* actor) { return static_cast<std::uint8_t*>(actor) + kMagicCaster; }
void* CurrentItem(void* actor) { return Game::VCall<void*>(CasterOf(actor), kCurrentItemSlot); }

// The item is cast to its form before the id is read. A null item and a failed cast both give 0.
std::uint32_t ItemFormId(void* item) {
  if (item == nullptr) return 0;
  void* form = Game::CastForm(item, Offsets::MagicItemTypeDescriptor, Offsets::FormTypeDescriptor);
  return form != nullptr ? Game::FormIdOf(form) : 0;
}
}  // namespace

MagicControl::MagicControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions,
                           Contract::SpawnControl& spawns, Core::KsrThreadGate& gate)
    : properties_(properties), functions_(functions), gate_(gate) {
  // Both actor types share the same handlers. The callbacks hold this, so the control has to be
  // alive whenever spawns calls them.
  for (ActorTypeId type : {ActorTypeId::MainCharacter, ActorTypeId::Npc}) {
    spawns.AddActorAddedCallback(type, [this](UObject* pawn, std::uint32_t, bool) { OnPawnAdded(pawn); });
    spawns.AddActorRemovedCallback(type, [this](UObject* pawn, std::uint32_t, bool) { OnPawnRemoved(pawn); });
  }
}

void MagicControl::OnPawnAdded(UObject* pawn) {
  if (pawn == nullptr) {
    Core::Log(Core::kLogError, "[MagicControl] Attempted to add null actor.");
    return;
  }
  // Read before the lock is taken, so the property access does not hold up threads waiting for
  // lock_.
  const std::uint32_t refId = PawnRefId(properties_, pawn);
  std::unique_lock lock(lock_);
  // A second add for a pawn already present keeps the first record and its number, so jobs queued
  // for it still match. A new record takes the next number: an address registered as 3, removed
  // and reused may become 4, and a job still carrying 3 then does nothing.
  auto [it, inserted] = pawns_.try_emplace(pawn);
  if (!inserted) return;
  it->second.Pawn = PinnedObject(pawn);
  it->second.RefId = refId;
  // Counting starts at 1, which leaves 0 free to mean that a pawn has no record.
  it->second.Registration = nextRegistration_++;
}

void MagicControl::OnPawnRemoved(UObject* pawn) {
  if (pawn == nullptr) return;
  // Declared before the lock and filled by move, so the record and its pin are destroyed after
  // lock_ is released, not while other threads wait on it.
  MagicPawn removed;
  std::unique_lock lock(lock_);
  auto it = pawns_.find(pawn);
  if (it == pawns_.end()) return;
  removed = std::move(it->second);
  pawns_.erase(it);
  lock.unlock();
}

bool MagicControl::IsPawnRegistered(UObject* pawn) {
  std::shared_lock lock(lock_);
  return pawns_.contains(pawn);
}

std::uint64_t MagicControl::RegistrationOf(UObject* pawn) {
  std::shared_lock lock(lock_);
  auto it = pawns_.find(pawn);
  return it != pawns_.end() ? it->second.Registration : 0;
}

std::uint32_t MagicControl::RefIdOf(UObject* pawn) {
  std::shared_lock lock(lock_);
  auto it = pawns_.find(pawn);
  return it != pawns_.end() ? it->second.RefId : 0;
}

// Updates the stored refId from the pawn's properties, since the value read at registration may
// have been 0 or have changed. A reading of 0 returns early and so does not wipe out a known id.
void MagicControl::ResolveActorRefId(UObject* pawn) {
  const std::uint32_t refId = PawnRefId(properties_, pawn);
  if (refId == 0) return;
  std::unique_lock lock(lock_);
  auto it = pawns_.find(pawn);
  if (it != pawns_.end()) {
    it->second.RefId = refId;
    return;
  }
  // The name lookup and the log call need no record, so they run without the lock.
  lock.unlock();
  Core::Log(Core::kLogWarning, "[MagicControl] Cast requested for unregistered actor {}", hly::U8(GetObjectNameOrNull(pawn)));
}

void MagicControl::PlayCast(UObject* pawn) {
  if (!functions_.Call(pawn, HLY_W("SendSpellCast"))) Core::Log(Core::kLogError, "[MagicControl] Failed to invoke SendSpellCast!");
}

void MagicControl::CastSpellOnActor(UObject* pawn, std::uint32_t spellFormId) {
  if (pawn == nullptr) return;
  if (spellFormId == 0) {
    PlayCast(pawn);
    return;
  }
  // This has to come before the job is queued: KsrCastSpell takes the refId from the record and
  // does not read the pawn's properties on the KSR thread.
  ResolveActorRefId(pawn);
  // The jobs carry the raw pawn pointer: they act only for the registration they were queued under.
  const std::uint64_t registration = RegistrationOf(pawn);
  gate_.Enqueue([this, pawn, spellFormId, registration] {
    // The pawn may have been removed while the job waited, or its address taken by another pawn;
    // both change the number. A pawn that still has no record passes as 0 equal to 0, but its
    // refId is then 0 as well and KsrCastSpell returns false.
    if (RegistrationOf(pawn) != registration || !KsrCastSpell(pawn, spellFormId)) return;
    Core::UeJobQueue::Instance().Post([this, pawn, registration] {
      // Checked again because the pawn can be removed between the two jobs. The test against 0
      // matters since two missing records would compare equal and let PlayCast use a pointer that
      // no record holds.
      if (registration != 0 && RegistrationOf(pawn) == registration) PlayCast(pawn);
    });
  });
}

// The pawn pointer serves as a map key here and is not dereferenced. True means the cast call was
// made, not that the spell took effect; on false the caller plays no cast on the pawn.
bool MagicControl::KsrCastSpell(UObject* pawn, std::uint32_t spellFormId) {
  const std::uint32_t refId = RefIdOf(pawn);
  if (refId == 0 || Core::g_GameBase == 0) return false;
  void* actor = Game::KsrActorByRefId(refId);
  if (actor == nullptr) {
    Core::Log(Core::kLogWarning, "[MagicCast] refId 0x{:X}: cannot resolve KSR actor", refId);
    return false;
  }
  void* item = Game::MagicItemById(spellFormId);
  if (item == nullptr) {
    Core::Log(Core::kLogWarning, "[MagicCast] formId 0x{:X}: not a MagicItem", spellFormId);
    return false;
  }
  Core::Log(Core::kLogDefault, "[MagicCast] refId 0x{:X} casts 0x{:X}", refId, spellFormId);
  kCasterCastMagicItem(CasterOf(actor), item, 0, 0);
  return true;
}

void MagicControl::SendSpellReleaseCast(UObject* pawn, bool flag) {
  // The script function gets its parameters as raw memory, so the bool is laid out as a single
  // byte of 0 or 1.
  struct {
    std::uint8_t Flag;
  } params{static_cast<std::uint8_t>(flag ? 1 : 0)};
  castFlag_ = true;
  bool called = false;
  try {
    called = functions_.CallWithParams(pawn, HLY_W("SendSpellReleaseCast"), &params);
  } catch (...) {
    // Lowered on this path too; otherwise GetCastFlag would go on answering 1 after the call had
    // ended.
    castFlag_ = false;
    throw;
  }
  castFlag_ = false;
  if (!called) Core::Log(Core::kLogError, "[MagicControl] Failed to invoke SendSpellReleaseCast!");
}

// The local player is read straight from the KSR player object and needs no record, while another
// pawn goes through its refreshed refId. The result is 0 when the actor, the item or its form
// cannot be found.
std::uint32_t MagicControl::GetCurrentSpellFormId(UObject* pawn) {
  if (pawn == nullptr || Core::g_GameBase == 0) return 0;
  void* item = nullptr;
  if (pawn == Hly::State::GetLocalPlayerPawn()) {
    void* player = KsrPlayerCharacter();
    if (player == nullptr) return 0;
    // Sources are tried in order: the preferred item, then the one reached through the holder,
    // then the caster's current item.
    item = Game::Field<void*>{kPlayerPreferredItem}.Read(player);
    if (item == nullptr) {
      void* holder = Game::Field<void*>{kPlayerItemHolder}.Read(player);
      void* inner = holder != nullptr ? Game::Field<void*>{0xC8}.Read(holder) : nullptr;
      // The item lies inside inner, so its address is computed, not read: inner at 0x1000 gives
      // 0x1030. The caster is asked only when holder or inner is null.
      item = inner != nullptr ? static_cast<std::uint8_t*>(inner) + 0x30 : CurrentItem(player);
    }
  } else {
    ResolveActorRefId(pawn);
    const std::uint32_t refId = RefIdOf(pawn);
    void* actor = refId != 0 ? Game::KsrActorByRefId(refId) : nullptr;
    if (actor == nullptr) return 0;
    item = CurrentItem(actor);
  }
  return ItemFormId(item);
}

namespace {
// The two spell-cast layer classes, looked up once per process (a failed lookup stays null).
struct MagicCastLayerClasses {
  RC::Unreal::UClass* Single = nullptr;
  RC::Unreal::UClass* Multi = nullptr;
};
std::mutex g_castLayerMutex;
bool g_castLayersLookedUp = false;
MagicCastLayerClasses g_castLayers;

MagicCastLayerClasses CastLayerClasses() {
  std::lock_guard lock(g_castLayerMutex);
  if (!g_castLayersLookedUp) {
    // Set before the lookups, so a class that is not found is not searched for on every call.
    g_castLayersLookedUp = true;
    g_castLayers.Single = RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UClass*>(nullptr, nullptr, HLY_W("/Script/Plinth.VSpellCastSingleAnimInstance"), false);
    g_castLayers.Multi = RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UClass*>(nullptr, nullptr, HLY_W("/Script/Plinth.VSpellCastMultiAnimInstance"), false);
  }
  // Returned by value, so callers can use the pair after the mutex is released.
  return g_castLayers;
}
}  // namespace

void MagicControl::ForgetCastLayerClassesForTesting() {
  std::lock_guard lock(g_castLayerMutex);
  g_castLayersLookedUp = false;
  g_castLayers = {};
}

// Needs both the pawn's gameplay tags and a layer of a known class: the tags go into the match,
// and the class decides the multi argument.
UObject* MagicControl::ResolveCastSequence(UObject* pawn, UObject* spellCastLayer) {
  if (pawn == nullptr || spellCastLayer == nullptr) return nullptr;
  const auto* tags = static_cast<const Brig::Unreal::FGameplayTagContainer*>(properties_.GetValuePtr(pawn, HLY_W("GameplayTags")));
  if (tags == nullptr) return nullptr;
  const MagicCastLayerClasses classes = CastLayerClasses();
  bool multi = false;
  // Either class may be null after a failed lookup, so each is tested before IsA.
  if (classes.Single != nullptr && spellCastLayer->IsA(classes.Single)) {
    multi = false;
  } else if (classes.Multi != nullptr && spellCastLayer->IsA(classes.Multi)) {
    multi = true;
  } else {
    const RC::Unreal::UClass* cls = spellCastLayer->GetClassPrivate();
    Core::Log(Core::kLogWarning,
              "[MagicControl] ResolveCastSequence: SpellCast layer {} of {} is neither the single nor the multi anim "
              "instance.",
              cls != nullptr ? hly::U8(cls->GetName()) : std::string("<null class>"), hly::U8(pawn->GetName()));
    return nullptr;
  }
  // A layer without an AnimSet leaves sequence null and takes the same error path as an unmatched
  // tag.
  const void* animSet = properties_.GetValuePtr(spellCastLayer, HLY_W("AnimSet"));
  UObject* sequence = animSet != nullptr ? Game::CastingTagForHand(animSet, *tags, multi) : nullptr;
  if (sequence == nullptr) {
    Core::Log(Core::kLogError, "[MagicControl] ResolveCastSequence: no Actor.Action.Casting.* tag matched on {}.",
              hly::U8(pawn->GetName()));
  }
  return sequence;
}

}  // namespace Keel::Control
