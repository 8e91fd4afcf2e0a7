// The save service over a small game world and a real manager and store: what a world save writes
// and in which order, contained partition failures, unstorable names, and the load's fallback from
// the pending snapshot to the primary and backup files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>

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
    inner_->EnqueueWrite(std::move(snapshot));
  }
  void EnqueuePromoteBackup(const SaveSlot& slot) override { inner_->EnqueuePromoteBackup(slot); }
  SnapshotPtr Read(SaveSource source, const SaveSlot& slot) override { return inner_->Read(source, slot); }
  std::vector<SaveSlot> List() override { return inner_->List(); }

 private:
  std::shared_ptr<AsyncSaveManager> inner_;
};

class FixedTime final : public ISaveTimeProvider {
 public:
  IMonotonicClock& Monotonic() override { return SystemMonotonicClock(); }
  std::int64_t UtcNowTicks() const override { return 17'662'000'001'234'567LL; }
};

struct ServiceFixture {
  explicit ServiceFixture(const TempRoot& root) : options(optionsAt(root)) {
    manager = std::make_shared<AsyncSaveManager>(std::make_shared<FileSaveStore>(options), options, log.logger);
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

// A primary that exists but cannot be opened now (no descriptors left) is neither replaced by its
// backup nor taken for a missing save: the load fails as unavailable, and the files stay as they are.
TEST(SaveService, ASaveUnreadableForNowFailsTheLoadWithoutTouchingItsFiles) {
  TempRoot root;
  saveWorldTwice(root);
  const auto primary = readText(root / "world/global.sav");
  const auto backup = readText(root / "world/global.sav.bak");
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  ServiceFixture f(root);
  SavableEntityFactory factory(f.w.world, f.w.manager);
  // Every descriptor taken up to a tight limit, so that opening the save fails with EMFILE.
  rlimit tight = saved;
  tight.rlim_cur = 64;
  std::vector<int> filler;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  EXPECT_THROW(f.service->Load(SaveSlot::Global(), factory, std::nullopt, SavePartition::Global()),
               SaveUnavailableException);
  for (const int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(f.log.count("The {Source} save of {Slot} exists but cannot be read now."), 1);
  EXPECT_EQ(f.log.count("Loaded {Slot} from backup after the primary file failed to read."), 0);
  f.flush();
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
