/*
 * Answers the game's AI calls during tests with plain functions that keep simple state and write
 * down what happened. The constructor hands the virtual slots to the engine, and Install later
 * places the remaining functions and two globals in the image. A call from the code under test
 * lands in a free function, which finds the live FakeActorAi through g_ai, then reads or changes
 * the state kept per object pointer, or adds a text event for the test to compare. Part of the
 * state lives in the faked objects' own memory, such as the injected package pointer and
 * positions, because code under test may read those fields directly. One mutex guards the maps and
 * the event list.
 */
#include "tests/support/game/ksr/FakeActorAi.h"

#include <array>
#include <cstring>
#include <memory>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "hly/platform.h"

namespace hly::test {

namespace {

// The game calls these fakes through bare function pointers that carry no context, so they reach
// their owner through this pointer. The constructor claims it and the destructor resets it to
// null.
std::atomic<FakeActorAi*> g_ai{nullptr};

// Virtual slots of the AI process, the actor and the reference (own transcription).
constexpr std::size_t kProcessLevel = 2, kProcessReadValue = 92, kProcessSetValue = 93, kProcessEndInjected = 99,
                      kProcessSetProcedure = 100, kProcessProcedureIndex = 101, kProcessCurrentPackage = 102,
                      kProcessStartCombat = 143, kProcessEndWithReason = 220;
constexpr std::size_t kActorSitSleep = 105, kActorDead = 108, kActorReadValue = 175, kActorChangeValue = 180,
                      kActorCombatTarget = 223;
// The delete step is given as a byte offset in the table; divided by the 8 bytes of a pointer,
// 0x118 becomes slot 35.
constexpr std::size_t kReferenceSceneNode = 91, kReferenceDeleteStep = 0x118 / 8;
// Virtual calls are recorded with the engine under these pseudo offsets.
constexpr std::uint64_t kProcessSlotCall = 0xF1000000, kActorSlotCall = 0xF2000000;

FakeActorAi& Ai() { return FakeActorAi::Current(); }
FakeKsrEngine& Ksr() { return Ai().Engine(); }
// Gives the form id as eight upper-case hex digits for event texts. A null form reads as 00000000,
// so callers may pass null without a check.
std::string IdOf(const void* form) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", form == nullptr ? 0u : FakeKsrEngine::Read<std::uint32_t>(form, 0x10));
  return text;
}

// --- AI process ---
std::int32_t GAME_CALL ProcessLevel(void* process) {
  Ksr().Record(kProcessSlotCall + kProcessLevel);
  return Ai().Process(process).level;
}
float GAME_CALL ProcessReadValue(void* process) {
  Ksr().Record(kProcessSlotCall + kProcessReadValue);
  return Ai().Process(process).value;
}
// The event shows the value cut to a whole number while the state keeps the fraction: 2.9 is noted
// as "value 2" but read back as 2.9.
void GAME_CALL ProcessSetValue(void* process, float value) {
  Ksr().Record(kProcessSlotCall + kProcessSetValue);
  Ai().Process(process).value = value;
  Ai().Note("value " + std::to_string(static_cast<int>(value)));
}
// Clears the pointer in the process's own memory, so ProcessCurrentPackage falls back to the
// package set in ProcessState. The procedure index stays as it was.
void GAME_CALL ProcessEndInjected(void* process, std::uint8_t flag) {
  Ksr().Record(kProcessSlotCall + kProcessEndInjected);
  Ai().Note("end injected " + std::to_string(flag));
  FakeKsrEngine::Write<void*>(process, FakeActorAi::kInjectedPackage, nullptr);
}
void GAME_CALL ProcessSetProcedure(void* process, std::int32_t index) {
  Ksr().Record(kProcessSlotCall + kProcessSetProcedure);
  Ai().Process(process).procedureIndex = index;
  Ai().Note("procedure " + std::to_string(index));
}
std::int32_t GAME_CALL ProcessProcedureIndex(void* process) {
  Ksr().Record(kProcessSlotCall + kProcessProcedureIndex);
  return Ai().Process(process).procedureIndex;
}
// An injected package wins over the ordinary one. It is read from process memory, where
// ActorStartPackage writes it and ProcessEndInjected clears it.
void* GAME_CALL ProcessCurrentPackage(void* process) {
  Ksr().Record(kProcessSlotCall + kProcessCurrentPackage);
  void* injected = FakeKsrEngine::Read<void*>(process, FakeActorAi::kInjectedPackage);
  return injected != nullptr ? injected : Ai().Process(process).currentPackage;
}
// The eight flags are joined without spaces, so 1,0,0,0,0,0,0,1 ends the event with "10000001".
// The target is then remembered for the attacker, which is what ActorCombatTarget answers from
// that point on.
void GAME_CALL ProcessStartCombat(void*, void* attacker, void* target, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                  std::uint8_t d, std::uint8_t e, std::uint8_t f, std::uint8_t g, std::uint8_t h) {
  Ksr().Record(kProcessSlotCall + kProcessStartCombat);
  Ai().Note("start combat " + IdOf(attacker) + " " + IdOf(target) + " " + std::to_string(a) + std::to_string(b) +
            std::to_string(c) + std::to_string(d) + std::to_string(e) + std::to_string(f) + std::to_string(g) +
            std::to_string(h));
  Ai().Actor(attacker).combatTarget = target;
}
// Only notes the event: the injected package, the procedure and the combat target are left
// untouched. A null reason is written as <null>, since building a string from a null pointer is
// undefined.
void GAME_CALL ProcessEndWithReason(void*, void* actor, const char* reason) {
  Ksr().Record(kProcessSlotCall + kProcessEndWithReason);
  Ai().Note("end " + IdOf(actor) + " " + (reason != nullptr ? reason : "<null>"));
}

// --- actor ---
std::int32_t GAME_CALL ActorSitSleep(void* actor) {
  Ksr().Record(kActorSlotCall + kActorSitSleep);
  return Ai().Actor(actor).sitSleep;
}
std::uint8_t GAME_CALL ActorDead(void* actor, std::int32_t) {
  Ksr().Record(kActorSlotCall + kActorDead);
  return Ai().Actor(actor).dead ? 1 : 0;
}
// Value 33 is the only one with state behind it; other ids read as 0.
float GAME_CALL ActorReadValue(void* actor, std::uint32_t id) {
  Ksr().Record(kActorSlotCall + kActorReadValue);
  return id == 33 ? Ai().Actor(actor).aggression : 0.0f;
}
// Changes to any id are noted, but only id 33 alters state, and it adds the delta rather than
// replacing the value. The noted delta is cut to a whole number, so -0.5 appears as 0.
void GAME_CALL ActorChangeValue(void* actor, std::uint32_t id, float delta, std::uint64_t) {
  Ksr().Record(kActorSlotCall + kActorChangeValue);
  Ai().Note("av " + IdOf(actor) + " " + std::to_string(id) + " " + std::to_string(static_cast<int>(delta)));
  if (id == 33) Ai().Actor(actor).aggression += delta;
}
void* GAME_CALL ActorCombatTarget(void* actor) {
  Ksr().Record(kActorSlotCall + kActorCombatTarget);
  return Ai().Actor(actor).combatTarget;
}
void* GAME_CALL ReferenceSceneNode(void*) { return nullptr; }
void GAME_CALL ReferenceDeleteStep(void* reference, std::uint8_t flag) {
  Ksr().Record(kActorSlotCall + kReferenceDeleteStep);
  Ai().Note("delete step " + IdOf(reference) + " " + std::to_string(flag));
}
// Sits in the first slot of the table that MakeMovable attaches to a reference; the zero answer is
// what lets such a reference be moved.
std::uint8_t GAME_CALL NotScriptable(void*) { return 0; }

// --- functions ---
void GAME_CALL PackageConstruct(void* package) {
  Ksr().Record(FakeActorAi::kPackageConstruct);
  std::memset(package, 0, FakeActorAi::kPackageSize);
  // PackageLocked takes no lock of its own, so the guard has to be in place before the call. Note
  // and Package lock the same non-recursive mutex and must not be called while it is held.
  std::lock_guard lock(Ai().Lock());
  Ai().PackageLocked(package) = {};
}
void GAME_CALL PackageSetType(void* package, std::int32_t code) {
  Ksr().Record(FakeActorAi::kPackageSetType);
  std::lock_guard lock(Ai().Lock());
  Ai().PackageLocked(package).typeCode = code;
}
void GAME_CALL PackageTargetInit(void* descriptor) {
  Ksr().Record(FakeActorAi::kPackageTargetInit);
  std::memset(descriptor, 0, 24);
}
// The second argument is ignored; kind, reference and count arrive later through the TargetSet
// functions. The pointer stored at 0x48 leads to offset 0x50 of the same package, which leaves 24
// of its 104 bytes for the target data.
void GAME_CALL PackageSetTarget(void* package, void*) {
  Ksr().Record(FakeActorAi::kPackageSetTarget);
  // The target data lives in the package's own tail: the fake needs no more room than that.
  FakeKsrEngine::Write<void*>(package, FakeActorAi::kPackageTargetData, static_cast<std::uint8_t*>(package) + 0x50);
  std::lock_guard lock(Ai().Lock());
  Ai().PackageLocked(package).hasTarget = true;
}
// Undoes the offset applied by PackageSetTarget to get from target data back to its package. It
// holds only for pointers which that function stored; any other address would select the wrong
// record.
void* PackageOfTargetData(void* data) { return static_cast<std::uint8_t*>(data) - 0x50; }
void GAME_CALL TargetSetKind(void* data, std::int32_t kind) {
  Ksr().Record(FakeActorAi::kTargetSetKind);
  std::lock_guard lock(Ai().Lock());
  Ai().PackageLocked(PackageOfTargetData(data)).targetKind = kind;
}
void GAME_CALL TargetSetReference(void* data, void* reference) {
  Ksr().Record(FakeActorAi::kTargetSetReference);
  std::lock_guard lock(Ai().Lock());
  Ai().PackageLocked(PackageOfTargetData(data)).targetReference = reference;
}
void GAME_CALL TargetSetCount(void* data, std::int32_t count) {
  Ksr().Record(FakeActorAi::kTargetSetCount);
  std::lock_guard lock(Ai().Lock());
  Ai().PackageLocked(PackageOfTargetData(data)).targetCount = count;
}
void GAME_CALL PackageLocationInit(void* descriptor) {
  Ksr().Record(FakeActorAi::kPackageLocationInit);
  // The filler makes a forgotten field show up in the record: an unset kind reads as 0xEE instead
  // of a believable 0.
  std::memset(descriptor, 0xEE, 16);  // the caller fills all three fields
}
// Reads a 16-byte descriptor: kind as one byte at 0, radius as a 32-bit integer at 4, reference
// pointer at 8. The values are copied into the record, so the descriptor may be a local of the
// caller.
void GAME_CALL PackageSetLocation(void* package, void* descriptor) {
  Ksr().Record(FakeActorAi::kPackageSetLocation);
  std::lock_guard lock(Ai().Lock());
  FakeActorAi::PackageRecord& record = Ai().PackageLocked(package);
  record.hasLocation = true;
  record.locationKind = FakeKsrEngine::Read<std::uint8_t>(descriptor, 0);
  record.locationRadius = FakeKsrEngine::Read<std::int32_t>(descriptor, 4);
  record.locationReference = FakeKsrEngine::Read<void*>(descriptor, 8);
}
// The event is noted before the refusal check, so a refused start still shows up in Events.
// Success is visible only through the injected package pointer, because nothing is returned.
void GAME_CALL ActorStartPackage(void* actor, void* package, std::uint8_t a, std::uint8_t b) {
  Ksr().Record(FakeActorAi::kActorStartPackage);
  Ai().Note("start package " + IdOf(actor) + " " + std::to_string(a) + std::to_string(b));
  void* process = Ksr().Process(actor);
  // An actor without a process, or one whose process has refusePackages set, keeps its previous
  // package and procedure index.
  if (process == nullptr || Ai().Process(process).refusePackages) return;
  FakeKsrEngine::Write<void*>(process, FakeActorAi::kInjectedPackage, package);
  Ai().Process(process).procedureIndex = 0;
}
// Position and rotation must each point to three floats. The rotation is noted as the sum of its
// angles, and the last two digits are 1 for a null world space and a null last argument, so "11"
// means both were null.
void* GAME_CALL CreateReferenceAt(void* manager, void* base, const float* position, const float* rotation, void* cell,
                                  void* worldSpace, void* last) {
  Ksr().Record(FakeActorAi::kCreateReferenceAt);
  Ai().Note("create " + IdOf(base) + " manager " + std::to_string(manager != nullptr) + " rotation " +
            std::to_string(rotation[0] + rotation[1] + rotation[2]) + " cell " + IdOf(cell) + " " +
            std::to_string(worldSpace == nullptr) + std::to_string(last == nullptr));
  return Ai().NewReference(base, cell, position);
}
void* GAME_CALL ReferenceWorldSpace(void*) {
  Ksr().Record(FakeActorAi::kReferenceWorldSpace);
  return nullptr;
}
std::uint8_t GAME_CALL CombatStartQuery(void* actor) {
  Ksr().Record(FakeActorAi::kActorCombatStartQuery);
  return Ai().Actor(actor).combatStartQuery ? 1 : 0;
}
void GAME_CALL SummonAttach(void* summon, void* master) {
  Ksr().Record(FakeActorAi::kSummonAttach);
  Ai().Note("attach " + IdOf(summon) + " " + IdOf(master));
}
void GAME_CALL SummonRefresh(void* summon, void* master) {
  Ksr().Record(FakeActorAi::kSummonRefresh);
  Ai().Note("refresh " + IdOf(summon) + " " + IdOf(master));
}
// Writes the three floats at 0x64, 0x68 and 0x6C of the reference, so code reading the position
// from memory sees the move. The event rounds them to whole numbers: 10.4 is noted as 10.
void GAME_CALL SetRefPosition(void* reference, const float* position) {
  Ksr().Record(FakeActorAi::kSetRefPosition);
  for (int i = 0; i < 3; ++i) FakeKsrEngine::Write<float>(reference, FakeActorAi::kPosition + 4 * i, position[i]);
  char text[96];
  std::snprintf(text, sizeof text, "position %s %.0f %.0f %.0f", IdOf(reference).c_str(), position[0], position[1],
                position[2]);
  Ai().Note(text);
}
void* GAME_CALL CharacterController(void*) {
  Ksr().Record(FakeActorAi::kCharacterController);
  return nullptr;
}
void GAME_CALL ReferenceDisable(void* reference) {
  Ksr().Record(FakeActorAi::kReferenceDisable);
  Ai().Note("delete " + IdOf(reference));
}
}  // namespace

FakeActorAi::FakeActorAi(GameImageBuilder& image, FakeKsrEngine& engine) : image_(image), engine_(engine) {
  FakeActorAi* expected = nullptr;
  // The claim comes before any slot is placed. When it fails, the constructor throws and the
  // destructor does not run, so the instance already in place keeps g_ai.
  if (!g_ai.compare_exchange_strong(expected, this)) throw std::logic_error("one fake actor AI at a time");
  const std::pair<std::size_t, const void*> process[] = {
      {kProcessLevel, reinterpret_cast<const void*>(&ProcessLevel)},
      {kProcessReadValue, reinterpret_cast<const void*>(&ProcessReadValue)},
      {kProcessSetValue, reinterpret_cast<const void*>(&ProcessSetValue)},
      {kProcessEndInjected, reinterpret_cast<const void*>(&ProcessEndInjected)},
      {kProcessSetProcedure, reinterpret_cast<const void*>(&ProcessSetProcedure)},
      {kProcessProcedureIndex, reinterpret_cast<const void*>(&ProcessProcedureIndex)},
      {kProcessCurrentPackage, reinterpret_cast<const void*>(&ProcessCurrentPackage)},
      {kProcessStartCombat, reinterpret_cast<const void*>(&ProcessStartCombat)},
      {kProcessEndWithReason, reinterpret_cast<const void*>(&ProcessEndWithReason)}};
  for (const auto& [slot, fn] : process) engine_.SetProcessVirtual(slot, fn);
  const std::pair<std::size_t, const void*> actor[] = {
      {kActorSitSleep, reinterpret_cast<const void*>(&ActorSitSleep)},
      {kActorDead, reinterpret_cast<const void*>(&ActorDead)},
      {kActorReadValue, reinterpret_cast<const void*>(&ActorReadValue)},
      {kActorChangeValue, reinterpret_cast<const void*>(&ActorChangeValue)},
      {kActorCombatTarget, reinterpret_cast<const void*>(&ActorCombatTarget)}};
  for (const auto& [slot, fn] : actor) engine_.SetActorVirtual(slot, fn);
  engine_.SetReferenceVirtual(kReferenceSceneNode, reinterpret_cast<const void*>(&ReferenceSceneNode));
  engine_.SetReferenceVirtual(kReferenceDeleteStep, reinterpret_cast<const void*>(&ReferenceDeleteStep));
  // Room for four 8-byte slots, zeroed, of which only the first is filled.
  auto table = std::make_unique<std::uint8_t[]>(8 * 4);
  scriptableVTable_ = reinterpret_cast<std::uint64_t*>(table.get());
  scriptableVTable_[0] = reinterpret_cast<std::uint64_t>(&NotScriptable);
  // Moving the owner does not move the heap block, so scriptableVTable_ stays valid. References
  // hold this raw address, so the block has to live as long as the fake.
  blocks_.push_back(std::move(table));
}

FakeActorAi::~FakeActorAi() { g_ai.store(nullptr); }

FakeActorAi& FakeActorAi::Current() {
  FakeActorAi* ai = g_ai.load();
  if (ai == nullptr) std::abort();  // an AI fake ran without its owner
  return *ai;
}

void FakeActorAi::Install() {
  const std::pair<std::uint64_t, const void*> functions[] = {
      {kPackageConstruct, reinterpret_cast<const void*>(&PackageConstruct)},
      {kPackageSetType, reinterpret_cast<const void*>(&PackageSetType)},
      {kPackageTargetInit, reinterpret_cast<const void*>(&PackageTargetInit)},
      {kPackageSetTarget, reinterpret_cast<const void*>(&PackageSetTarget)},
      {kTargetSetKind, reinterpret_cast<const void*>(&TargetSetKind)},
      {kTargetSetReference, reinterpret_cast<const void*>(&TargetSetReference)},
      {kTargetSetCount, reinterpret_cast<const void*>(&TargetSetCount)},
      {kPackageLocationInit, reinterpret_cast<const void*>(&PackageLocationInit)},
      {kPackageSetLocation, reinterpret_cast<const void*>(&PackageSetLocation)},
      {kActorStartPackage, reinterpret_cast<const void*>(&ActorStartPackage)},
      {kCreateReferenceAt, reinterpret_cast<const void*>(&CreateReferenceAt)},
      {kReferenceWorldSpace, reinterpret_cast<const void*>(&ReferenceWorldSpace)},
      {kActorCombatStartQuery, reinterpret_cast<const void*>(&CombatStartQuery)},
      {kSummonAttach, reinterpret_cast<const void*>(&SummonAttach)},
      {kSummonRefresh, reinterpret_cast<const void*>(&SummonRefresh)},
      {kSetRefPosition, reinterpret_cast<const void*>(&SetRefPosition)},
      {kCharacterController, reinterpret_cast<const void*>(&CharacterController)},
      {kReferenceDisable, reinterpret_cast<const void*>(&ReferenceDisable)}};
  for (const auto& [offset, fn] : functions) {
    // With the engine's references installed, these three offsets are skipped and the other
    // fifteen functions are placed.
    const bool engines = offset == kCreateReferenceAt || offset == kReferenceWorldSpace || offset == kReferenceDisable;
    if (!(engines && engine_.ReferencesInstalled())) image_.Function(offset, fn);
  }
  // SetKeepAliveValue writes through this pointer, which is null until Install has run.
  keepAlive_ = image_.Global<float>(kKeepAliveValue, 0.0f);
  // The table has 40 entries, so runtime types run from 0 to 39. SetProcedures indexes it without
  // a check and needs Install to have run first.
  procedureTable_ = image_.Global<std::array<std::int32_t*, 40>>(kProcedureTable, {})->data();
}

// An unknown process gets a default state on first use. The lock covers only the lookup, but the
// returned reference stays valid because map nodes do not move when others are added.
FakeActorAi::ProcessState& FakeActorAi::Process(void* process) {
  std::lock_guard lock(lock_);
  return processes_[process];
}

FakeActorAi::ActorState& FakeActorAi::Actor(void* actor) {
  std::lock_guard lock(lock_);
  return actors_[actor];
}

// Returns a copy and adds nothing for an unknown package, which then reads as type code -1 with
// neither target nor location.
FakeActorAi::PackageRecord FakeActorAi::Package(void* package) const {
  std::lock_guard lock(lock_);
  auto it = packages_.find(package);
  return it == packages_.end() ? PackageRecord{} : it->second;
}

// The caller must hold Lock() for the lookup and for as long as it uses the returned reference.
FakeActorAi::PackageRecord& FakeActorAi::PackageLocked(void* package) { return packages_[package]; }

// The fake owns the memory until it is destroyed. No record is made, so Package answers defaults
// for it; form id and runtime type exist only in the package's bytes.
void* FakeActorAi::GamePackage(std::uint32_t formId, std::int32_t runtimeType) {
  auto block = std::make_unique<std::uint8_t[]>(kPackageSize);
  std::memset(block.get(), 0, kPackageSize);
  FakeKsrEngine::Write<std::uint32_t>(block.get(), kPackageFormId, formId);
  FakeKsrEngine::Write<std::int32_t>(block.get(), kPackageRuntimeType, runtimeType);
  // Taken before the move below, which leaves block empty.
  void* package = block.get();
  std::lock_guard lock(lock_);
  blocks_.push_back(std::move(block));
  return package;
}

// The codes are stored first and the table entry is set afterwards, since replacing the vector
// changes the address of its data. The arrays of other types stay where they are.
void FakeActorAi::SetProcedures(std::int32_t runtimeType, std::vector<std::int32_t> codes) {
  std::lock_guard lock(lock_);
  std::vector<std::int32_t>& kept = procedures_[runtimeType];
  kept = std::move(codes);
  procedureTable_[runtimeType] = kept.data();
}

// The field holds the table pointer itself, so the address reference + 0x38 acts as the interface
// object.
void FakeActorAi::MakeMovable(void* reference) {
  FakeKsrEngine::Write<void*>(reference, kScriptable, scriptableVTable_);
}

void FakeActorAi::Note(std::string event) {
  std::lock_guard lock(lock_);
  events_.push_back(std::move(event));
}

std::vector<std::string> FakeActorAi::Events() const {
  std::lock_guard lock(lock_);
  return events_;
}

void FakeActorAi::ClearEvents() {
  std::lock_guard lock(lock_);
  events_.clear();
}

std::vector<void*> FakeActorAi::CreatedReferences() const {
  std::lock_guard lock(lock_);
  return created_;
}

// The id is drawn under a short lock of its own, so no two references share one: the first gets
// 0xFF00A000, the next 0xFF00A001. The lock is free while the engine adds the reference and is
// taken again only to list it.
void* FakeActorAi::NewReference(void* base, void* cell, const float* position) {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(lock_);
    id = nextRefId_++;
  }
  void* reference = engine_.AddReference(id, base, cell);
  for (int i = 0; i < 3; ++i) FakeKsrEngine::Write<float>(reference, kPosition + 4 * i, position[i]);
  MakeMovable(reference);
  std::lock_guard lock(lock_);
  created_.push_back(reference);
  return reference;
}

}  // namespace hly::test
