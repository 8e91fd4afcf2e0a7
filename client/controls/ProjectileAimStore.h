// Carries spell and arrow aim from the client that simulates a caster to the clients that replay
// the cast: three maps keyed by pawn under one reader-writer lock. Stores, takes and erases run on
// the game thread; the shared-lock lookups may be called from any thread.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "client/contracts/ControlContracts.h"

namespace Keel::Control {

class ProjectileAimStore final : public Contract::ProjectileAimStore {
 public:
  // Monotonic nanoseconds; replaceable so the release window can be tested exactly.
  using Clock = std::int64_t (*)();
  static constexpr std::int64_t kReleaseWindowNs = 500'000'000;
  static constexpr std::uint8_t kSpellKind = 0;
  static constexpr std::uint8_t kBowKind = 1;

  explicit ProjectileAimStore(Clock clock = &SteadyNanoseconds) : clock_(clock) {}

  void ClearPreparedRelease(UObject* pawn) override;
  bool IsReleasePreparedRecently(UObject* pawn) override;
  // Both call the game and take no lock.
  bool KsrReadProjectileAim(UObject* pawn, double* x, double* y, double* z) override;
  bool ReadLocalPlayerAim(UObject* pawn, double* x, double* y, double* z) override;
  void PrepareRelease(UObject* pawn, std::int32_t castIndex) override;
  void StoreLocalAim(UObject* pawn, double x, double y, double z) override;
  // `bowShot` is the shot's kind (1 for an arrow); `six` is aim x, y, z then spawn x, y, z.
  void StoreRemoteBowShot(UObject* pawn, bool bowShot, const double* six) override;
  void StoreRemoteSpellAim(UObject* pawn, double x, double y, double z) override;
  void StoreRemoteAimUpdate(UObject* pawn, double x, double y, double z) override;
  bool TryGetAim(UObject* pawn, double* x, double* y, double* z) override;
  // Takes a complete shot of that kind (erasing it); anything else stays.
  bool TryGetBowShot(UObject* pawn, std::uint8_t kind, double* six) override;
  bool TryGetLocalAim(UObject* pawn, double* x, double* y, double* z) override;
  bool TryGetSpawnPosition(UObject* pawn, double* x, double* y, double* z) override;
  bool TryTakePreparedCastIndex(UObject* pawn, std::int32_t* index) override;

  // Drops every entry of a pawn that is being released, so a later pawn at the same address
  // inherits nothing.
  void ForgetPawn(UObject* pawn);

  static std::int64_t SteadyNanoseconds();

 private:
  struct Vector {
    double X = 0, Y = 0, Z = 0;
  };
  struct PreparedRelease {
    bool Taken = false;
    std::int32_t CastIndex = 0;
    std::int64_t PreparedAtNs = 0;
  };
  struct RemoteShot {
    std::int32_t Kind = 0;
    bool HasAim = false;
    Vector Aim;
    bool HasSpawn = false;
    Vector SpawnPosition;
  };
  static bool Write(const Vector& v, double* x, double* y, double* z);

  Clock clock_;
  std::shared_mutex lock_;
  std::unordered_map<UObject*, Vector> localAims_;
  std::unordered_map<UObject*, PreparedRelease> preparedReleases_;
  std::unordered_map<UObject*, RemoteShot> remoteShots_;
};

}  // namespace Keel::Control
