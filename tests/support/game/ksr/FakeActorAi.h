// The older engine's AI side over FakeKsrEngine: AI processes (level, current package and procedure,
// injected package, combat), the actor virtuals of sitting, combat targets, death and actor values,
// AI packages and their targets and locations, marker references placed at a position, reference
// moves, deletions and the summon ties. Offsets and slots are this file's own transcription. Every
// function and virtual records its call with the engine, so tests can check the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"

namespace hly::test {

class FakeActorAi {
 public:
  // Functions and globals.
  static constexpr std::uint64_t kPackageConstruct = 0x67D1D60;
  static constexpr std::uint64_t kPackageSetType = 0x67D5860;
  static constexpr std::uint64_t kPackageTargetInit = 0x68AD3D0;
  static constexpr std::uint64_t kPackageSetTarget = 0x67D5A90;
  static constexpr std::uint64_t kTargetSetKind = 0x68AD830;
  static constexpr std::uint64_t kTargetSetReference = 0x68AD2F0;
  static constexpr std::uint64_t kTargetSetCount = 0x432CB70;
  static constexpr std::uint64_t kPackageLocationInit = 0x68ACBA0;
  static constexpr std::uint64_t kPackageSetLocation = 0x67D5A00;
  static constexpr std::uint64_t kActorStartPackage = 0x65C44F0;
  static constexpr std::uint64_t kCreateReferenceAt = 0x6627C60;
  static constexpr std::uint64_t kReferenceWorldSpace = 0x6580940;
  static constexpr std::uint64_t kKeepAliveValue = 0x8FB3D88;
  static constexpr std::uint64_t kProcedureTable = 0x8FB69E0;
  static constexpr std::uint64_t kActorCombatStartQuery = 0x65B7E70;
  static constexpr std::uint64_t kSummonAttach = 0x692DAF0;
  static constexpr std::uint64_t kSummonRefresh = 0x692DF50;
  static constexpr std::uint64_t kSetRefPosition = 0x658C620;
  static constexpr std::uint64_t kCharacterController = 0x65E6700;
  static constexpr std::uint64_t kReferenceDisable = 0x662E6A0;
  // Fields.
  static constexpr std::size_t kFormFlags = 0x0C;        // 16-bit
  static constexpr std::size_t kPosition = 0x64;         // 3 floats
  static constexpr std::size_t kScriptable = 0x38;       // interface whose first virtual allows script moves
  static constexpr std::size_t kInjectedPackage = 0x160;
  static constexpr std::size_t kAnnouncedPackage = 0x170;
  static constexpr std::size_t kPackageFormId = 0x10;
  static constexpr std::size_t kPackageRuntimeType = 0x30;
  static constexpr std::size_t kPackageFlags = 0x34;
  static constexpr std::size_t kPackageTargetData = 0x48;
  static constexpr std::size_t kPackageSize = 104;
  // Summon effects.
  static constexpr std::size_t kEffectElapsed = 0x08, kEffectDuration = 0x2C, kEffectDurationKind = 0x40;
  static constexpr std::size_t kEffectCreature = 0x68, kEffectPosition = 0x78, kEffectAngle = 0x8C;

  // Places the virtual slots on the engine: call before FakeKsrEngine::Install.
  FakeActorAi(GameImageBuilder& image, FakeKsrEngine& engine);
  ~FakeActorAi();
  FakeActorAi(const FakeActorAi&) = delete;
  FakeActorAi& operator=(const FakeActorAi&) = delete;
  // Places the functions and globals: call after FakeKsrEngine::Install, before the image is sealed.
  // Reference creation, a reference's world space and its deletion are the same game functions the
  // engine's reference fakes model: with those installed, the engine's serve (one model of each
  // function; no "create" or "delete" events then).
  void Install();

  struct ProcessState {
    std::int32_t level = 0;
    std::int32_t procedureIndex = 0;
    void* currentPackage = nullptr;  // what slot 102 answers when no package is injected
    float value = 0;                 // slots 92/93
    bool refusePackages = false;
  };
  struct ActorState {
    std::int32_t sitSleep = 0;
    void* combatTarget = nullptr;
    bool dead = false;
    float aggression = 0;
    bool combatStartQuery = false;
  };
  struct PackageRecord {
    std::int32_t typeCode = -1;
    bool hasTarget = false;
    std::int32_t targetKind = -1;
    void* targetReference = nullptr;
    std::int32_t targetCount = 0;
    bool hasLocation = false;
    std::uint8_t locationKind = 0xFF;
    std::int32_t locationRadius = 0;
    void* locationReference = nullptr;
  };

  // Both locked: the KSR thread's fakes and the test thread share them.
  ProcessState& Process(void* process);
  ActorState& Actor(void* actor);
  PackageRecord Package(void* package) const;
  // A new package as the game's own AI would run it (form id, runtime type).
  void* GamePackage(std::uint32_t formId, std::int32_t runtimeType);
  // The procedure codes of one runtime package type.
  void SetProcedures(std::int32_t runtimeType, std::vector<std::int32_t> codes);
  void SetKeepAliveValue(float value) { *keepAlive_ = value; }
  // Lets a reference be moved (its scripting interface at +0x38).
  void MakeMovable(void* reference);
  // What the engine was told: "start combat …", "attach …", "refresh …", "delete …", "end injected …",
  // "end … AiIntentExecutor_Clear", "procedure …", "value …", "av …", "create …", "position …".
  std::vector<std::string> Events() const;
  void ClearEvents();
  std::vector<void*> CreatedReferences() const;

  // Used by the fakes.
  static FakeActorAi& Current();
  FakeKsrEngine& Engine() { return engine_; }
  void Note(std::string event);
  PackageRecord& PackageLocked(void* package);
  void* NewReference(void* base, void* cell, const float* position);
  std::int32_t* const* Procedures() const { return procedureTable_; }
  std::mutex& Lock() const { return lock_; }

 private:
  GameImageBuilder& image_;
  FakeKsrEngine& engine_;
  mutable std::mutex lock_;
  std::map<void*, ProcessState> processes_;
  std::map<void*, ActorState> actors_;
  std::map<void*, PackageRecord> packages_;
  std::map<std::int32_t, std::vector<std::int32_t>> procedures_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::string> events_;
  std::vector<void*> created_;
  std::uint32_t nextRefId_ = 0xFF00A000;
  float* keepAlive_ = nullptr;
  std::int32_t** procedureTable_ = nullptr;
  std::uint64_t* scriptableVTable_ = nullptr;
};

}  // namespace hly::test
