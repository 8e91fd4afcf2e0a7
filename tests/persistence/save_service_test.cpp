// The save service over a small game world and a real manager and store: what a world save writes
// and in which order, contained partition failures, unstorable names, and the load's fallback from
// the pending snapshot to the primary and backup files.
#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "native/errors.hpp"
#include "server/game/components_iii.hpp"
#include "server/persistence/save_metadata.hpp"
#include "server/persistence/save_service.hpp"
#include "tests/persistence/persistence_world.hpp"
#include "tests/persistence/save_test_support.hpp"

namespace Halyard::Relay::Persistence::Testing {
namespace {

using Api::ECS::Components::SaveLayer;
using Common::Corvale::ECS::Components::TransformComponent;

// The real manager, except that writes of one slot are refused.
class RefusingManager final : public ISaveManager {
 public:
  explicit RefusingManager(std::shared_ptr<AsyncSaveManager> inner) : inner_(std::move(inner)) {}
  std::optional<SaveSlot> refuse;
  void EnqueueWrite(SnapshotPtr snapshot) override {
    if (refuse && snapshot->Slot == *refuse) throw InvalidOperationException("refused");
    enqueued.push_back(snapshot->Slot.ToString());
    inner_->EnqueueWrite(std::move(snapshot));
  }
  std::vector<std::string> enqueued;  // the slots written, in order
  void EnqueuePromoteBackup(const SaveSlot& slot) override { inner_->EnqueuePromoteBackup(slot); }
  SnapshotPtr Read(SaveSource source, const SaveSlot& slot) override { return inner_->Read(source, slot); }
  std::vector<SaveSlot> List() override { return inner_->List(); }
  // What the writer has yet to take, as the pass sees it.
  std::size_t queued = 0;
  std::size_t QueuedJobs() const override { return queued; }

 private:
  std::shared_ptr<AsyncSaveManager> inner_;
};

class FixedTime final : public ISaveTimeProvider {
 public:
  IMonotonicClock& Monotonic() override { return SystemMonotonicClock(); }
  std::int64_t UtcNowTicks() const override { return 17'662'000'001'234'567LL; }
};

struct ServiceFixture {
  explicit ServiceFixture(const TempRoot& root, IFileOps& ops = posixFileOps()) : options(optionsAt(root)) {
    manager = std::make_shared<AsyncSaveManager>(std::make_shared<FileSaveStore>(options, ops), options, log.logger);
    refusing = std::make_shared<RefusingManager>(manager);
    service = std::make_unique<SaveService>(SaveService::Services{w.world, w.manager, w.jobs, w.resolver}, refusing,
                                            formats, options, std::make_shared<FixedTime>(), log.logger);
  }
  static SaveOptions optionsAt(const TempRoot& root) {
    SaveOptions o;
    o.RootPath = root.str();
    return o;
  }
  // Writes everything queued so far; the manager cannot be used afterwards.
  void flush() {
    manager->StartAsync();
    manager->StopAsync();
  }
  SaveMetadata pendingMetadata(const SaveSlot& slot) {
    return SaveMetadata::FromJson(*manager->Read(SaveSource::Pending, slot)->Metadata);
  }

  SaveOptions options;
  CapturedLog log;
  PersistenceWorld w;
  std::shared_ptr<const SaveFormatRegistry> formats =
      std::make_shared<SaveFormatRegistry>(std::vector<std::shared_ptr<const ISaveFormat>>{std::make_shared<JsonSaveFormat>()});
  std::shared_ptr<AsyncSaveManager> manager;
  std::shared_ptr<RefusingManager> refusing;
  std::unique_ptr<SaveService> service;
};

// A world saved twice: a primary and a backup of Global.
void saveWorldTwice(const TempRoot& root) {
  ServiceFixture first(root);
  first.w.worldScope(pid(1));
  first.service->SaveWorld("one");
  first.service->SaveWorld("two");
  first.flush();
}

TEST(SaveService, AWorldSaveWritesGlobalFirstThenSlotsByFileNameAndNoPlayer) {
  TempRoot root;
  ServiceFixture f(root);
  {
    const auto outcome = f.service->SaveWorld("autosave");
    EXPECT_EQ(outcome.Written, 0);
    EXPECT_EQ(f.manager->List(), std::vector<SaveSlot>{SaveSlot::Global()});
    const SaveMetadata meta = f.pendingMetadata(SaveSlot::Global());
    EXPECT_EQ(meta.EntityCount, 0);
    EXPECT_EQ(meta.DisplayName, "autosave");
    EXPECT_EQ(meta.SavedAtUtc, "2025-12-20T03:06:40.1234567Z");
    EXPECT_EQ(meta.AppVersion, f.service->AppVersion());
    EXPECT_EQ(f.log.count("Saved {Entities} entities to {Slots} slots."), 1);
  }
  f.w.worldScope(pid(1));
  const Ecs::Entity zed = f.w.areaScope("zed", pid(2));
  const Ecs::Entity alpha = f.w.areaScope("alpha", pid(3));
  f.w.cellScope(alpha, "0,0", pid(4));
  f.w.playerScope(7, pid(5));
  (void)zed;
  f.service->SaveWorld("shutdown");
  std::vector<std::string> names;
  for (const SaveSlot& slot : f.manager->List()) names.push_back(slot.ToString());
  EXPECT_EQ(names, (std::vector<std::string>{"world/global.sav", "world/areas/alpha.sav", "world/areas/zed.sav",
                                             "world/cells/alpha/0%2C0.sav"}));
  EXPECT_EQ(f.pendingMetadata(SaveSlot::ForArea(AreaId("zed", false))).DisplayName, "shutdown");
  // A partition write given no display name stores its layer's name.
  f.service->Write({}, std::nullopt, SaveSlot::ForArea(AreaId("alpha", false)), SavePartition::ForArea(AreaId("alpha", false)));
  EXPECT_EQ(f.pendingMetadata(SaveSlot::ForArea(AreaId("alpha", false))).DisplayName, "Area");
  // The player is saved on its own, under its user.
  const Core::Guid user = Core::Guid::newGuid();
  EXPECT_EQ(f.service->SavePlayer(PlayerId(7), user, "player x").Written, 1);
  EXPECT_EQ(f.pendingMetadata(SaveSlot::ForPlayer(user)).Layer, SaveLayer::Player);
}

// A world of `cells` cells in area "a", named c000, c001, ..., each with its scope and one chair.
struct CellWorld {
  CellWorld(ServiceFixture& f, int cells) {
    f.w.worldScope(pid(1));
    const Ecs::Entity area = f.w.areaScope("a", pid(2));
    for (int i = 0; i < cells; ++i) {
      std::string name = std::to_string(i);
      name = "c" + std::string(3 - std::min<std::size_t>(3, name.size()), '0') + name;
      scopes.push_back(f.w.cellScope(area, name, pid(1000 + i)));
      chairs.push_back(f.w.entity(f.w.game.Furniture, scopes.back(), pid(5000 + i)));
      slots.push_back(SaveSlot::ForWorldPartition(
          SavePartition::ForCell(scopes.back().GetComponent<CellScopeComponent>().Cell())));
    }
  }
  std::vector<Ecs::Entity> scopes, chairs;
  std::vector<SaveSlot> slots;
};

// Slot → its pending content, as text.
std::map<std::string, std::string> pendingContents(ServiceFixture& f) {
  std::map<std::string, std::string> out;
  for (const SaveSlot& slot : f.manager->List()) out[slot.ToString()] = asText(*f.manager->Read(SaveSource::Pending, slot)->Content);
  return out;
}

// With no time to spend, every step does one slice of work and captures at most one slot; the
// slots, their order and their bytes are what the save in one step writes.
TEST(SaveService, AWorldSaveInStepsWritesWhatOneStepWritesOneSlotAStep) {
  TempRoot root;
  ServiceFixture f(root);
  CellWorld world(f, 150);
  auto pass = f.service->BeginWorldSave("autosave");
  int steps = 0;
  std::size_t queued = 0;
  std::vector<std::string> order;
  while (!pass->Step(std::chrono::nanoseconds(0))) {
    ++steps;
    const auto slots = f.manager->List();
    EXPECT_LE(slots.size(), queued + 1) << "step " << steps;
    if (slots.size() > queued) order.push_back(slots.back().ToString());
    queued = slots.size();
    ASSERT_LT(steps, 10'000);
  }
  if (f.manager->List().size() > queued) order.push_back(f.manager->List().back().ToString());
  EXPECT_EQ(pass->Outcome().Written, 2 + 2 * 150);
  // Collecting, resolving in slices, naming in slices, sorting, then one capture a step.
  EXPECT_GT(steps, 150 + 2);
  EXPECT_EQ(f.log.count("Saved {Entities} entities to {Slots} slots."), 1);
  const auto stepped = pendingContents(f);
  EXPECT_EQ(stepped.size(), 152u);

  const auto whole = f.service->SaveWorld("autosave");
  EXPECT_EQ(whole.Written, pass->Outcome().Written);
  EXPECT_EQ(pendingContents(f), stepped);
  ASSERT_EQ(order.size(), 152u);
  EXPECT_EQ(order[0], "world/global.sav");
  EXPECT_EQ(order[1], "world/areas/a.sav");
  EXPECT_TRUE(std::is_sorted(order.begin() + 1, order.end()));
}

// A cell of thousands of entities is copied a slice at a time over the steps, not in the one step
// that reaches it; an entity that goes before its slice is left out, and the file is the one a save
// in one step writes of what is left.
TEST(SaveService, AWorldSaveInStepsCopiesALargePartitionOverSeveralSteps) {
  TempRoot root;
  ServiceFixture f(root);
  f.w.worldScope(pid(1));
  const Ecs::Entity area = f.w.areaScope("a", pid(2));
  const Ecs::Entity cell = f.w.cellScope(area, "0,0", pid(3));
  constexpr int kChairs = 3'000;
  std::vector<Ecs::Entity> chairs;
  for (int i = 0; i < kChairs; ++i) chairs.push_back(f.w.entity(f.w.game.Furniture, cell, pid(10'000 + i)));
  const SaveSlot areaSlot = SaveSlot::ForArea(AreaId("a", false));
  const SaveSlot cellSlot =
      SaveSlot::ForWorldPartition(SavePartition::ForCell(cell.GetComponent<CellScopeComponent>().Cell()));
  const auto queued = [&](const SaveSlot& slot) { return f.manager->Read(SaveSource::Pending, slot) != nullptr; };

  auto pass = f.service->BeginWorldSave("autosave");
  int steps = 0;
  while (!queued(areaSlot)) {
    ASSERT_FALSE(pass->Step(std::chrono::nanoseconds(0)));
    ASSERT_LT(++steps, 10'000);
  }
  // The step after the area's starts on the cell.
  ASSERT_FALSE(queued(cellSlot));
  Ecs::Entity(chairs.back()).DeleteEntity();
  int cellSteps = 0;
  bool done = false;
  while (!queued(cellSlot)) {
    done = pass->Step(std::chrono::nanoseconds(0));
    ++cellSteps;
    ASSERT_LT(cellSteps, 10'000);
  }
  while (!done) done = pass->Step(std::chrono::nanoseconds(0));
  EXPECT_GE(cellSteps, 5) << "the cell's 3,000 chairs copied in " << cellSteps << " step(s)";
  EXPECT_EQ(SaveMetadata::FromJson(*f.manager->Read(SaveSource::Pending, cellSlot)->Metadata).EntityCount, kChairs);
  EXPECT_EQ(pass->Outcome().Written, 2 + 1 + kChairs - 1);  // Global, the area, the cell with its scope
  const auto stepped = pendingContents(f);

  EXPECT_EQ(f.service->SaveWorld("autosave").Written, pass->Outcome().Written);
  EXPECT_EQ(pendingContents(f), stepped);
  EXPECT_EQ(f.log.count("Saved {Entities} entities to {Slots} slots."), 2);
}

// A partition's content handed to the writer in pieces is the document a whole encoding makes; a
// cell of thousands of entities goes in several pieces.
TEST(SaveService, AWrittenContentInPiecesIsTheWholeDocument) {
  TempRoot root;
  ServiceFixture f(root);
  f.w.worldScope(pid(1));
  const Ecs::Entity area = f.w.areaScope("a", pid(2));
  const Ecs::Entity cell = f.w.cellScope(area, "0,0", pid(3));
  for (int i = 0; i < 3'000; ++i) f.w.entity(f.w.game.Furniture, cell, pid(10'000 + i));
  f.service->SaveWorld("autosave");
  const SaveSlot cellSlot =
      SaveSlot::ForWorldPartition(SavePartition::ForCell(cell.GetComponent<CellScopeComponent>().Cell()));
  const SnapshotPtr snapshot = f.manager->Read(SaveSource::Pending, cellSlot);
  ASSERT_NE(snapshot, nullptr);
  Bytes pieces;
  int count = 0;
  snapshot->Content.Stream([&](std::span<const std::uint8_t> piece) {
    ++count;
    EXPECT_LE(piece.size(), 2 * SaveService::kContentPieceBytes);
    pieces.insert(pieces.end(), piece.begin(), piece.end());
  });
  EXPECT_GT(count, 1);
  EXPECT_EQ(asText(pieces), asText(*snapshot->Content));
}

// More names than one sorted run holds (1,024), made out of order so that every run holds names
// from all over: stepped or in one step, the captures go by file name across the runs.
TEST(SaveService, AWorldSavePastOneSortedRunOfNamesStillGoesByFileName) {
  TempRoot root;
  ServiceFixture f(root);
  f.w.worldScope(pid(1));
  const Ecs::Entity area = f.w.areaScope("a", pid(2));
  constexpr int kCells = 2'600;
  for (int i = 0; i < kCells; ++i) f.w.cellScope(area, "c" + std::to_string(i * 1'009 % kCells), pid(1'000 + i));
  const auto expectByFileName = [&](const char* what) {
    const auto& order = f.refusing->enqueued;
    ASSERT_EQ(order.size(), static_cast<std::size_t>(2 + kCells)) << what;
    EXPECT_EQ(order[0], "world/global.sav") << what;
    EXPECT_EQ(order[1], "world/areas/a.sav") << what;
    EXPECT_TRUE(std::is_sorted(order.begin() + 1, order.end())) << what;
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size()) << what;
  };

  auto pass = f.service->BeginWorldSave("autosave");
  for (int steps = 0; !pass->Step(std::chrono::nanoseconds(0)); ++steps) ASSERT_LT(steps, 100'000);
  EXPECT_EQ(pass->Outcome().Written, 2 + kCells);
  expectByFileName("in steps");
  f.refusing->enqueued.clear();
  EXPECT_EQ(f.service->SaveWorld("autosave").Written, 2 + kCells);
  expectByFileName("in one step");
}

// Entities that move or go while the save is under way: each live entity is in the file of a
// partition it was in, none twice, and a partition left without entities is not written.
TEST(SaveService, AWorldSaveInStepsFollowsEntitiesThatMoveBetweenItsCaptures) {
  TempRoot root;
  ServiceFixture f(root);
  CellWorld world(f, 80);
  auto pass = f.service->BeginWorldSave("autosave");
  // Up to the capture of c001: Global, the area, c000 and c001 are written.
  const auto captured = [&](const SaveSlot& slot) { return f.manager->Read(SaveSource::Pending, slot) != nullptr; };
  while (!captured(world.slots[1])) ASSERT_FALSE(pass->Step(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(captured(world.slots[2]));
  // Into a captured cell from one to come; out of a captured cell into one to come; one goes; and
  // a cell left without entities at all.
  f.w.manager.MoveToScope(world.chairs[50], world.scopes[1]);
  f.w.manager.MoveToScope(world.chairs[0], world.scopes[60]);
  Ecs::Entity(world.chairs[70]).DeleteEntity();
  f.w.manager.MoveToScope(world.chairs[75], world.scopes[2]);
  Ecs::Entity(world.scopes[75]).DeleteEntity();
  while (!pass->Step(std::chrono::nanoseconds(0))) {
  }
  const auto records = [&](const SaveSlot& slot) -> std::int32_t {
    const auto snapshot = f.manager->Read(SaveSource::Pending, slot);
    return snapshot ? SaveMetadata::FromJson(*snapshot->Metadata).EntityCount : -1;
  };
  EXPECT_EQ(records(world.slots[1]), 3);   // captured again with the chair that moved in
  EXPECT_EQ(records(world.slots[50]), 1);  // its scope only
  EXPECT_EQ(records(world.slots[0]), 2);   // captured before its chair left
  EXPECT_EQ(records(world.slots[60]), 2);  // the chair that arrived is in c000's file
  EXPECT_EQ(records(world.slots[70]), 1);
  EXPECT_EQ(records(world.slots[2]), 3);
  EXPECT_EQ(records(world.slots[75]), -1);  // nothing left to write
  std::int32_t total = 0;
  for (const SaveSlot& slot : f.manager->List()) total += records(slot);
  EXPECT_EQ(total, pass->Outcome().Written);
  EXPECT_EQ(total, 2 + 2 * 80 - 2);
}

// The writer sets a stepped save's pace: with the manager holding its limit of unwritten saves, a
// step with a budget captures nothing; a save in one step does not wait.
TEST(SaveService, AWorldSaveInStepsWaitsWhileTheWriterIsBehind) {
  TempRoot root;
  ServiceFixture f(root);
  CellWorld world(f, 3);
  auto pass = f.service->BeginWorldSave("autosave");
  f.refusing->queued = SaveService::kMaxQueuedWrites;
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(pass->Step(std::chrono::hours(1)));
  EXPECT_TRUE(f.manager->List().empty());
  f.refusing->queued = SaveService::kMaxQueuedWrites - 1;
  EXPECT_TRUE(pass->Step(std::chrono::hours(1)));
  EXPECT_EQ(f.manager->List().size(), 5u);
  f.refusing->queued = SaveService::kMaxQueuedWrites;
  EXPECT_EQ(f.service->SaveWorld("shutdown").Written, 2 + 2 * 3);
}

TEST(SaveService, OneFailingPartitionCostsOnlyItselfAndUnstorableNamesAreSkippedOnce) {
  TempRoot root;
  ServiceFixture f(root);
  f.w.worldScope(pid(1));
  f.w.areaScope("a", pid(2));
  f.w.areaScope("b", pid(3));
  f.w.areaScope(std::string(100, ' '), pid(4));  // 300 bytes escaped: longer than a file name may be
  f.refusing->refuse = SaveSlot::ForArea(AreaId("a", false));
  f.service->SaveWorld("autosave");
  f.service->SaveWorld("autosave");
  EXPECT_EQ(f.log.count("Save of {Partition} ({Reason}) failed."), 2);
  EXPECT_EQ(f.log.count("{Partition} cannot be saved: its name gives no save file name. It is not saved and starts "
                        "fresh at every start."),
            1);
  f.flush();
  EXPECT_TRUE(fs::exists(root / "world/global.sav"));
  EXPECT_TRUE(fs::exists(root / "world/areas/b.sav"));
  EXPECT_FALSE(fs::exists(root / "world/areas/a.sav"));
  EXPECT_TRUE(f.service->IsStorable(SaveSlot::ForArea(AreaId("b", false)), SavePartition::ForArea(AreaId("b", false))));
}

TEST(SaveService, LoadFallsBackFromADamagedPrimaryToTheBackupAndPromotesIt) {
  TempRoot root;
  saveWorldTwice(root);
  struct Case {
    const char* name;
    bool pendingBad;  // a pending snapshot that does not decode
  };
  for (const Case c : {Case{"no pending", false}, Case{"bad pending", true}}) {
    SCOPED_TRACE(c.name);
    writeText(root / "world/global.sav", "truncated");
    ServiceFixture f(root);
    if (c.pendingBad) f.manager->EnqueueWrite(snapshotOf(SaveSlot::Global(), "{", "{}"));
    SavableEntityFactory factory(f.w.world, f.w.manager);
    const auto result = f.service->Load(SaveSlot::Global(), factory, std::nullopt, SavePartition::Global());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Created.size(), 1u);
    EXPECT_EQ(f.log.count("The {Source} save of {Slot} could not be read."), 1);
    EXPECT_EQ(f.log.count("The {Source} save of {Slot} could not be decoded."), c.pendingBad ? 1 : 0);
    EXPECT_EQ(f.log.count("Loaded {Slot} from backup after the primary file failed to read."), 1);
    f.flush();
    // Promoted only when no pending snapshot was seen: a queued write replaces the primary anyway.
    EXPECT_EQ(readText(root / "world/global.sav") == readText(root / "world/global.sav.bak"), !c.pendingBad);
  }

  // Both damaged: one error, no result.
  writeText(root / "world/global.sav", "x");
  writeText(root / "world/global.sav.bak", "y");
  ServiceFixture f(root);
  SavableEntityFactory factory(f.w.world, f.w.manager);
  EXPECT_FALSE(f.service->Load(SaveSlot::Global(), factory, std::nullopt, SavePartition::Global()).has_value());
  EXPECT_EQ(f.log.count("Save {Slot} could not be read from any of its sources."), 1);
  // Nothing at all: no result and no line.
  EXPECT_FALSE(f.service->Load(SaveSlot::ForArea(AreaId("none", false)), factory, std::nullopt,
                               SavePartition::ForArea(AreaId("none", false)))
                   .has_value());
  EXPECT_EQ(f.log.atLeast(Core::LogLevel::Error), 1);
}

TEST(SaveService, APendingSnapshotWinsAndAnUnknownFormatFailsToDecode) {
  TempRoot root;
  ServiceFixture f(root);
  f.w.worldScope(pid(1));
  f.w.areaScope("a", pid(2));
  f.service->SaveWorld("pending");
  writeText(root / "world/global.sav", "damaged");  // never read
  ServiceFixture other(root);
  auto service = std::make_unique<SaveService>(SaveService::Services{other.w.world, other.w.manager, other.w.jobs,
                                                                     other.w.resolver},
                                               f.manager, other.formats, other.options, nullptr, other.log.logger);
  SavableEntityFactory factory(other.w.world, other.w.manager);
  const auto loaded = service->Load(SaveSlot::Global(), factory, std::nullopt, SavePartition::Global());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Created.size(), 1u);
  EXPECT_EQ(other.log.atLeast(Core::LogLevel::Warning), 0);

  SaveMetadata meta;
  meta.Format = static_cast<SaveFormatId>(7);
  meta.Layer = SaveLayer::Area;
  const Bytes json = SaveMetadata::ToJson(meta);
  f.manager->EnqueueWrite(snapshotOf(SaveSlot::ForArea(AreaId("q", false)), asText(json), "{}"));
  EXPECT_FALSE(service
                   ->Load(SaveSlot::ForArea(AreaId("q", false)), factory, std::nullopt,
                          SavePartition::ForArea(AreaId("q", false)))
                   .has_value());
  EXPECT_EQ(other.log.count("The {Source} save of {Slot} could not be decoded."), 1);
  EXPECT_EQ(other.log.count("Save {Slot} could not be read from any of its sources."), 1);
}

// The loop thread only copies: the snapshot is queued at once, and its bytes, made later from the
// copy, are what the entities held then. A value the format cannot hold fails that encoding, not the
// loop: a load falls back to the files and the writer logs the failed write.
TEST(SaveService, AWriteQueuesItsCopyAtOnceAndEncodesItLater) {
  struct World {
    explicit World(ServiceFixture& f) {
      const Ecs::Entity area = f.w.areaScope("a", pid(2));
      const Ecs::Entity cell = f.w.cellScope(area, "1,1", pid(3));
      partition = SavePartition::ForCell(cell.GetComponent<CellScopeComponent>().Cell());
      slot = SaveSlot::ForWorldPartition(partition);
      chair = f.w.entity(f.w.game.Furniture, cell, pid(4));
    }
    SavePartition partition = SavePartition::Global();
    SaveSlot slot = SaveSlot::Global();
    Ecs::Entity chair;
  };
  TempRoot root;
  ServiceFixture f(root);
  const World w(f);
  w.chair.GetComponent<TransformComponent>().Position(Vector3{10.5f, -3.25f, 0.125f});
  const std::string then =
      f.w.write(f.service->SelectEntities(nullptr, w.partition).Lists.at(w.partition), w.partition);
  f.service->SaveWorld("autosave");
  EXPECT_EQ(f.pendingMetadata(w.slot).EntityCount, 2);
  w.chair.GetComponent<TransformComponent>().Position(Vector3{-99.0f, 7.0f, 1.0f});
  EXPECT_EQ(asText(*f.manager->Read(SaveSource::Pending, w.slot)->Content), then);
  f.flush();
  EXPECT_EQ(asText(*f.manager->Read(SaveSource::Primary, w.slot)->Content), then);

  TempRoot otherRoot;
  ServiceFixture g(otherRoot);
  const World bad(g);
  bad.chair.GetComponent<TransformComponent>().Position(Vector3{std::nanf(""), 0.0f, 0.0f});
  g.service->SaveWorld("autosave");
  EXPECT_EQ(g.pendingMetadata(bad.slot).EntityCount, 2);
  EXPECT_THROW(*g.manager->Read(SaveSource::Pending, bad.slot)->Content, InvalidDataException);
  SavableEntityFactory factory(g.w.world, g.w.manager);
  EXPECT_FALSE(g.service->Load(bad.slot, factory, std::nullopt, bad.partition).has_value());
  EXPECT_EQ(g.log.count("The {Source} save of {Slot} could not be decoded."), 1);
  g.flush();
  EXPECT_EQ(g.log.count("Save operation {Operation} for {Slot} failed."), 1);
  EXPECT_EQ(g.manager->Read(SaveSource::Primary, bad.slot), nullptr);
}

// The real file calls, except that opening a save fails as it does when the process is out of
// descriptors. (Exhausting the real descriptors would also starve the sanitizers' own checks.)
class OutOfDescriptorsFileOps final : public IFileOps {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    if (std::string_view(path).ends_with(".sav")) {
      errno = EMFILE;
      return -1;
    }
    return real().Open(path, flags, mode);
  }
  ssize_t Read(int fd, void* buffer, std::size_t count) override { return real().Read(fd, buffer, count); }
  ssize_t Write(int fd, const void* buffer, std::size_t count) override { return real().Write(fd, buffer, count); }
  int Fsync(int fd) override { return real().Fsync(fd); }
  int Close(int fd) override { return real().Close(fd); }
  int Rename(const char* from, const char* to) override { return real().Rename(from, to); }
  int RenameNoReplace(const char* from, const char* to) override { return real().RenameNoReplace(from, to); }
  int Unlink(const char* path) override { return real().Unlink(path); }
  int Mkdir(const char* path, mode_t mode) override { return real().Mkdir(path, mode); }
  int Access(const char* path) override { return real().Access(path); }

 private:
  static IFileOps& real() { return posixFileOps(); }
};

// A primary that exists but cannot be opened now (no descriptors left) is neither replaced by its
// backup nor taken for a missing save: the load fails as unavailable, and the files stay as they are.
TEST(SaveService, ASaveUnreadableForNowFailsTheLoadWithoutTouchingItsFiles) {
  TempRoot root;
  saveWorldTwice(root);
  const auto primary = readText(root / "world/global.sav");
  const auto backup = readText(root / "world/global.sav.bak");
  OutOfDescriptorsFileOps exhausted;
  {
    ServiceFixture f(root, exhausted);
    SavableEntityFactory factory(f.w.world, f.w.manager);
    EXPECT_THROW(f.service->Load(SaveSlot::Global(), factory, std::nullopt, SavePartition::Global()),
                 SaveUnavailableException);
    EXPECT_EQ(f.log.count("The {Source} save of {Slot} exists but cannot be read now."), 1);
    EXPECT_EQ(f.log.count("Loaded {Slot} from backup after the primary file failed to read."), 0);
    f.flush();
  }
  EXPECT_EQ(readText(root / "world/global.sav"), primary);
  EXPECT_EQ(readText(root / "world/global.sav.bak"), backup);
  // Once descriptors are back, the same load succeeds from the primary.
  ServiceFixture again(root);
  SavableEntityFactory factory2(again.w.world, again.w.manager);
  const auto result = again.service->Load(SaveSlot::Global(), factory2, std::nullopt, SavePartition::Global());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Created.size(), 1u);
}

}  // namespace
}  // namespace Halyard::Relay::Persistence::Testing
