/*
 * Keeps per-pawn aim data in three maps under one lock: local aims, prepared releases and remote
 * shots. Two further readers bypass the maps and ask the game's native functions directly. Remote
 * shots are built up by the Store methods and stay until TryGetBowShot takes them or ForgetPawn
 * drops them. Pawn pointers serve only as map keys, so an entry outlives its pawn unless
 * ForgetPawn is called.
 */
#include "client/controls/ProjectileAimStore.h"

#include <chrono>
#include <mutex>

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"

namespace Keel::Control {

namespace {
const Game::GameFn<void(UObject*, double*)> kPlayerPawnAimVector{Game::Offsets::PlayerPawnAimVector};
const Game::GameFn<void*(UObject*, double*, void*)> kApplyProjectileSpawnPosition{
    Game::Offsets::ApplyProjectileSpawnPosition};
}  // namespace

// Steady time never runs backwards, so differences between two readings are valid ages; the
// absolute value has no calendar meaning.
std::int64_t ProjectileAimStore::SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes all three outputs or none: a single null pointer gives false and leaves the others
// untouched.
bool ProjectileAimStore::Write(const Vector& v, double* x, double* y, double* z) {
  if (x == nullptr || y == nullptr || z == nullptr) return false;
  *x = v.X;
  *y = v.Y;
  *z = v.Z;
  return true;
}

bool ProjectileAimStore::ReadLocalPlayerAim(UObject* pawn, double* x, double* y, double* z) {
  // A game base of zero means the native address can't be resolved yet, so the call must not be
  // reached.
  if (pawn == nullptr || Core::g_GameBase == 0 || pawn != Hly::State::GetLocalPlayerPawn()) return false;
  double v[3] = {};
  kPlayerPawnAimVector(pawn, v);
  return Write({v[0], v[1], v[2]}, x, y, z);
}

// Takes any pawn that is not null, unlike ReadLocalPlayerAim, which insists on the local player's.
bool ProjectileAimStore::KsrReadProjectileAim(UObject* pawn, double* x, double* y, double* z) {
  if (pawn == nullptr || Core::g_GameBase == 0) return false;
  double v[3] = {};
  kApplyProjectileSpawnPosition(pawn, v, nullptr);
  return Write({v[0], v[1], v[2]}, x, y, z);
}

void ProjectileAimStore::StoreLocalAim(UObject* pawn, double x, double y, double z) {
  std::unique_lock lock(lock_);
  localAims_[pawn] = {x, y, z};
}

bool ProjectileAimStore::TryGetLocalAim(UObject* pawn, double* x, double* y, double* z) {
  std::shared_lock lock(lock_);
  auto it = localAims_.find(pawn);
  return it != localAims_.end() && Write(it->second, x, y, z);
}

void ProjectileAimStore::PrepareRelease(UObject* pawn, std::int32_t castIndex) {
  std::unique_lock lock(lock_);
  // Replaces an earlier entry and resets Taken, so preparing again makes the cast index available
  // once more.
  preparedReleases_[pawn] = {false, castIndex, clock_()};
}

bool ProjectileAimStore::IsReleasePreparedRecently(UObject* pawn) {
  std::shared_lock lock(lock_);
  auto it = preparedReleases_.find(pawn);
  // Taken is not looked at: a release whose index has been consumed still counts as recent until
  // the window ends. An age equal to kReleaseWindowNs is already too old.
  return it != preparedReleases_.end() && clock_() - it->second.PreparedAtNs < kReleaseWindowNs;
}

// Hands out the index once per PrepareRelease, with no check of its age. It sets Taken, hence the
// exclusive lock, and keeps the entry so that IsReleasePreparedRecently still finds it.
bool ProjectileAimStore::TryTakePreparedCastIndex(UObject* pawn, std::int32_t* index) {
  if (index == nullptr) return false;
  std::unique_lock lock(lock_);
  auto it = preparedReleases_.find(pawn);
  if (it == preparedReleases_.end() || it->second.Taken) return false;
  *index = it->second.CastIndex;
  it->second.Taken = true;
  return true;
}

void ProjectileAimStore::ClearPreparedRelease(UObject* pawn) {
  std::unique_lock lock(lock_);
  preparedReleases_.erase(pawn);
}

void ProjectileAimStore::StoreRemoteSpellAim(UObject* pawn, double x, double y, double z) {
  std::unique_lock lock(lock_);
  // Creates the shot or updates the existing one, so a spawn position stored earlier survives.
  // After this and StoreRemoteAimUpdate, in either order, the shot has both halves and can be
  // taken as kSpellKind.
  RemoteShot& shot = remoteShots_[pawn];
  shot.Kind = kSpellKind;
  shot.Aim = {x, y, z};
  shot.HasAim = true;
}

void ProjectileAimStore::StoreRemoteAimUpdate(UObject* pawn, double x, double y, double z) {
  std::unique_lock lock(lock_);
  RemoteShot& shot = remoteShots_[pawn];
  shot.Kind = kSpellKind;
  // The coordinates go to SpawnPosition; Aim and HasAim stay as they were.
  shot.SpawnPosition = {x, y, z};
  shot.HasSpawn = true;
}

// six holds the aim in elements 0 to 2 and the spawn position in 3 to 5, the same order
// TryGetBowShot writes back. Null leaves a stored shot unchanged.
void ProjectileAimStore::StoreRemoteBowShot(UObject* pawn, bool bowShot, const double* six) {
  if (six == nullptr) return;
  std::unique_lock lock(lock_);
  RemoteShot& shot = remoteShots_[pawn];
  shot.Kind = bowShot ? kBowKind : kSpellKind;
  shot.Aim = {six[0], six[1], six[2]};
  shot.HasAim = true;
  shot.SpawnPosition = {six[3], six[4], six[5]};
  shot.HasSpawn = true;
}

bool ProjectileAimStore::TryGetAim(UObject* pawn, double* x, double* y, double* z) {
  std::shared_lock lock(lock_);
  auto it = remoteShots_.find(pawn);
  // Reads without consuming and accepts either kind, so repeated calls return the same aim.
  return it != remoteShots_.end() && it->second.HasAim && Write(it->second.Aim, x, y, z);
}

bool ProjectileAimStore::TryGetSpawnPosition(UObject* pawn, double* x, double* y, double* z) {
  std::shared_lock lock(lock_);
  auto it = remoteShots_.find(pawn);
  return it != remoteShots_.end() && it->second.HasSpawn && Write(it->second.SpawnPosition, x, y, z);
}

bool ProjectileAimStore::TryGetBowShot(UObject* pawn, std::uint8_t kind, double* six) {
  if (six == nullptr) return false;
  // Exclusive although it is a getter, because success removes the shot.
  std::unique_lock lock(lock_);
  auto it = remoteShots_.find(pawn);
  if (it == remoteShots_.end()) return false;
  const RemoteShot& shot = it->second;
  // A wrong kind or a missing half leaves the shot stored: asking for kBowKind does not use up a
  // spell.
  if (shot.Kind != kind || !shot.HasAim || !shot.HasSpawn) return false;
  Write(shot.Aim, &six[0], &six[1], &six[2]);
  Write(shot.SpawnPosition, &six[3], &six[4], &six[5]);
  // Both vectors are copied out first, since shot refers into the entry being erased.
  remoteShots_.erase(it);
  return true;
}

void ProjectileAimStore::ForgetPawn(UObject* pawn) {
  // One lock spans the three erases, so no other thread sees the pawn half forgotten.
  std::unique_lock lock(lock_);
  localAims_.erase(pawn);
  preparedReleases_.erase(pawn);
  remoteShots_.erase(pawn);
}

}  // namespace Keel::Control
