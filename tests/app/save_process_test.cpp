// World saves of the real program on a temporary save root: the first start, the second that loads,
// autosave, the shutdown save, damaged files, segments without their world, and a kill loop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "server/persistence/entity_save_loader.hpp"
#include "server/persistence/save_archive.hpp"
#include "server/persistence/save_metadata.hpp"
#include "server/persistence/save_slot.hpp"
#include "tests/persistence/persistence_world.hpp"
#include "tests/persistence/save_test_support.hpp"
#include "tests/support/server_process.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::TestSupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace P = Halyard::Relay::Persistence;

namespace {

std::string configFor(int port) {
  return R"({"Server": {"Port": )" + std::to_string(port) +
         R"(}, "ServerList": {"Enabled": false}, "Web": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9/"})";
}

struct Decoded {
  P::SaveMetadata Metadata;
  std::int32_t Records = 0;
};

// The archive at `path` decoded: its metadata and the number of entity records of its content.
std::optional<Decoded> decode(const fs::path& path) {
  try {
    const std::string file = readFile(path);
    if (file.empty()) return std::nullopt;
    const auto entries = P::SaveArchive::Read(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    Decoded out{P::SaveMetadata::FromJson(entries.Metadata), 0};
    P::JsonSaveReader reader(entries.Content);
    reader.BeginObject();
    P::SaveReaderHelpers::ReadHeader(reader);
    P::SaveReaderHelpers::ReadRecords(reader, [&](std::int32_t, const P::PersistentId&) { ++out.Records; });
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string displayName(const fs::path& path) {
  const auto d = decode(path);
  return d && d->Metadata.DisplayName ? *d->Metadata.DisplayName : "";
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

bool anyTemporary(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().string().ends_with(".tmp")) return true;
  return false;
}

// One run of the program on `root` with `extra` environment entries.
struct ServerRun {
  ServerRun(const fs::path& root, std::vector<std::string> extra = {}) : server(configFor(freePort())) {
    extra.push_back("RELAY_Save__RootPath=" + root.string());
    server.start(extra);
  }
  std::string out() const { return server.out() + server.err(); }
  bool saw(const std::string& text, std::chrono::milliseconds limit = kProcessEventCeiling) const { return server.waitOutput(text, limit); }
  int stop() {
    return server.stop(kProcessEventCeiling);
  }
  ServerProcess server;
};

const char* kLoaded = "World loaded from its save";

TEST(SaveProcess, TheFirstStartMakesTheWorldTheSecondLoadsItAutosavesAndSavesOnSigterm) {
  P::Testing::TempRoot root;
  const fs::path global = root / "world/global.sav";
  {
    ServerRun first(root.path);
    ASSERT_TRUE(waitFor([&] { return displayName(global) == "world ready"; }, kProcessEventCeiling)) << first.out();
    EXPECT_FALSE(fs::exists(root / "world/global.sav.bak"));
    EXPECT_EQ(first.stop(), 0) << first.out();
    const std::string out = first.out();
    const auto saved = out.find("Saved world and players on shutdown.");
    ASSERT_NE(saved, std::string::npos) << out;
    EXPECT_LT(saved, out.find("Stopping relay server")) << out;
    EXPECT_EQ(displayName(global), "shutdown");
    EXPECT_FALSE(anyTemporary(root.path));
  }
  ServerRun second(root.path, {"RELAY_Save__AutosaveInterval=00:00:02"});
  ASSERT_TRUE(second.saw(kLoaded)) << second.out();
  ASSERT_TRUE(waitFor([&] { return displayName(global) == "autosave"; }, kProcessEventCeiling)) << second.out();
  EXPECT_TRUE(decode(root / "world/global.sav.bak").has_value());
  EXPECT_EQ(second.stop(), 0) << second.out();
  EXPECT_EQ(displayName(global), "shutdown");
  EXPECT_FALSE(anyTemporary(root.path));
}

// A shutdown whose save outlasts the host's shutdown time-out (30 s): the writer is held in the open
// of the Global slot's temporary file, a FIFO nobody reads, and the drain time-out is unlimited. The
// stop ends within the time-out and a few seconds, fails with exit code 1, the exit record names the
// save manager, and the slot keeps its last complete save.
TEST(SaveProcess, AShutdownWhoseSaveOutlastsTheHostsTimeOutEndsNamingTheServiceAndKeepsTheSave) {
  P::Testing::TempRoot root;
  const fs::path global = root / "world/global.sav";
  const fs::path temporary = root / "world/global.sav.tmp";
  ServerRun run(root.path, {"RELAY_Save__ShutdownDrainTimeout=-00:00:00.0010000"});
  ASSERT_TRUE(waitFor([&] { return displayName(global) == "world ready"; }, kProcessEventCeiling)) << run.out();
  ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
  const int code = run.stop();
  std::error_code ec;
  fs::remove(temporary, ec);
  EXPECT_EQ(code, 1) << run.out();
  const std::string out = run.out();
  EXPECT_NE(out.find("Save manager did not drain within the host's shutdown time-out"), std::string::npos) << out;
  // From the end of the shutdown save to the exit, on the program's own clock.
  const auto saved = run.server.loggedAt("Saved world and players on shutdown.");
  const auto exiting = run.server.loggedAt("Process exiting with code 1");
  ASSERT_TRUE(saved && exiting) << out;
  EXPECT_LT(*exiting - *saved, 30s + 5s) << out;
  const std::string record = readFile(run.server.dir() / "logs/last-exit.txt");
  EXPECT_NE(record.find("[HostFaulted]"), std::string::npos) << record;
  EXPECT_NE(record.find("AsyncSaveManager did not stop in time"), std::string::npos) << record;
  // The interrupted write never reached the slot: its last save is complete.
  auto decoded = decode(global);
  if (!decoded) decoded = decode(root / "world/global.sav.bak");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Metadata.DisplayName, "world ready");
  EXPECT_EQ(decoded->Records, decoded->Metadata.EntityCount);
}

TEST(SaveProcess, ADamagedPrimaryFallsBackToTheBackupAndTwoDamagedFilesStopTheStart) {
  P::Testing::TempRoot root;
  const fs::path global = root / "world/global.sav";
  const fs::path backup = root / "world/global.sav.bak";
  {
    ServerRun seed(root.path);
    ASSERT_TRUE(waitFor([&] { return displayName(global) == "world ready"; }, kProcessEventCeiling)) << seed.out();
    ASSERT_EQ(seed.stop(), 0) << seed.out();
  }
  ASSERT_TRUE(decode(backup).has_value());

  // A primary cut short.
  const std::string whole = readFile(global);
  writeFile(global, whole.substr(0, whole.size() / 2));
  {
    ServerRun run(root.path);
    ASSERT_TRUE(run.saw("Loaded world/global.sav from backup after the primary file failed to read.")) << run.out();
    EXPECT_NE(run.out().find("The Primary save of world/global.sav could not be read."), std::string::npos)
        << run.out();
    ASSERT_TRUE(run.saw(kLoaded)) << run.out();
    EXPECT_EQ(run.stop(), 0) << run.out();
  }

  // A primary whose metadata names a version this build does not read.
  {
    const std::string file = readFile(global);
    const auto entries = P::SaveArchive::Read(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    std::string metadata(P::asText(entries.Metadata));
    const auto at = metadata.find("\"Version\": 1");
    ASSERT_NE(at, std::string::npos) << metadata;
    metadata.replace(at, 12, "\"Version\": 2");
    const P::Bytes packed = P::SaveArchive::Pack(P::Testing::bytesOf(metadata), entries.Content, CompressionLevel::Fastest);
    writeFile(global, std::string(packed.begin(), packed.end()));
  }
  {
    ServerRun run(root.path);
    ASSERT_TRUE(run.saw("Loaded world/global.sav from backup after the primary file failed to read.")) << run.out();
    EXPECT_NE(run.out().find("The Primary save of world/global.sav could not be decoded."), std::string::npos)
        << run.out();
    EXPECT_EQ(run.stop(), 0) << run.out();
  }

  // Both damaged: the start fails and neither file is touched.
  writeFile(global, "damaged primary");
  writeFile(backup, "damaged backup");
  ServerRun run(root.path);
  EXPECT_NE(run.server.waitExit(kProcessEventCeiling), 0) << run.out();
  EXPECT_NE(run.out().find("The world could not be loaded; the server will not start."), std::string::npos)
      << run.out();
  EXPECT_EQ(readFile(global), "damaged primary");
  EXPECT_EQ(readFile(backup), "damaged backup");
}

TEST(SaveProcess, SegmentsWithoutTheirWorldStopTheStartAndMakeNoWorld) {
  {
    // Player saves are no world segments: a new world starts beside them.
    P::Testing::TempRoot root;
    writeFile((fs::create_directories(root / "players"), root / "players/0123456789abcdef0123456789abcdef.sav"), "p");
    ServerRun run(root.path);
    ASSERT_TRUE(run.saw("World is new")) << run.out();
    EXPECT_EQ(run.stop(), 0) << run.out();
    EXPECT_TRUE(fs::exists(root / "world/global.sav"));
  }
  P::Testing::TempRoot root;
  writeFile((fs::create_directories(root / "world/areas"), root / "world/areas/x.sav"), "area");
  ServerRun run(root.path);
  EXPECT_NE(run.server.waitExit(kProcessEventCeiling), 0) << run.out();
  EXPECT_NE(run.out().find("World segments exist but Global is missing. Delete the world folder to start a new world."),
            std::string::npos)
      << run.out();
  EXPECT_FALSE(fs::exists(root / "world/global.sav"));
  EXPECT_EQ(readFile(root / "world/areas/x.sav"), "area");
}

// A world of 10,000 entities: the world scope and the server's template records, written as the
// engine writes them. No item-values tables: each reserves 8,192 slots, so 10,000 of them take
// gigabytes and most of a minute to load, and the kills would never meet a running world.
void seedLargeWorld(const fs::path& root, int entities) {
  P::Testing::PersistenceWorld w;
  std::vector<Ecs::Entity> all{w.worldScope(P::Testing::pid(1))};
  const std::array templates{w.game.Spawner, w.game.LeveledListTemplate, w.game.ContainerTemplate, w.game.NpcTemplate};
  for (int i = 1; i < entities; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xB0;
    bytes[12] = static_cast<std::uint8_t>(i >> 24);
    bytes[13] = static_cast<std::uint8_t>(i >> 16);
    bytes[14] = static_cast<std::uint8_t>(i >> 8);
    bytes[15] = static_cast<std::uint8_t>(i);
    all.push_back(w.entity(templates[i % templates.size()], std::nullopt, P::PersistentId(Core::Guid::fromBytes(bytes))));
  }
  std::vector<P::EntityToSave> list;
  for (const auto& e : all) list.push_back(w.toSave({e})[0]);
  std::vector<P::SaveDiagnostic> diagnostics;
  const std::string content = w.write(list, P::SavePartition::Global(), &diagnostics);
  ASSERT_TRUE(diagnostics.empty());
  P::SaveMetadata metadata;
  metadata.Format = SaveFormatId::Json;
  metadata.Layer = Api::ECS::Components::SaveLayer::Global;
  metadata.DisplayName = "seed";
  metadata.EntityCount = entities;
  const P::Bytes archive =
      P::SaveArchive::Pack(P::SaveMetadata::ToJson(metadata), P::Testing::bytesOf(content), CompressionLevel::Fastest);
  fs::create_directories(root / "world");
  writeFile(root / "world/global.sav", std::string(archive.begin(), archive.end()));
}

// The write times of the files under `root` whose names end with `tail`.
std::map<fs::path, fs::file_time_type> filesEndingWith(const fs::path& root, std::string_view tail) {
  std::map<fs::path, fs::file_time_type> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.path().string().ends_with(tail)) files[e.path()] = e.last_write_time(ec);
  return files;
}

TEST(SaveProcess, KillLoopLeavesEverySlotDecodableAndTheWorldLoadable) {
  constexpr int kEntities = 10'000;
  int rounds = 10;
  if (const char* env = std::getenv("HLY_KILL_ROUNDS")) rounds = std::max(1, std::atoi(env));
  P::Testing::TempRoot root;
  seedLargeWorld(root.path, kEntities);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(200, 3000);
  // What the kills met, so a long run can show it reached writes under way and not only idle time.
  int loadedBeforeKill = 0, savedBeforeKill = 0, killedMidWrite = 0, killedBetweenRenames = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto temporariesBefore = filesEndingWith(root.path, ".tmp");
    const auto globalBefore = filesEndingWith(root / "world", "global.sav");
    {
      ServerRun run(root.path, {"RELAY_Save__AutosaveInterval=00:00:01"});
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
      run.server.signal(SIGKILL);
      ASSERT_EQ(run.server.waitExit(kProcessEventCeiling), 128 + SIGKILL) << run.out();
      EXPECT_EQ(run.out().find("could not be loaded"), std::string::npos) << run.out();
      loadedBeforeKill += run.out().find(kLoaded) != std::string::npos;
    }
    savedBeforeKill += filesEndingWith(root / "world", "global.sav") != globalBefore;
    // A temporary file new or changed in this run: the kill met a write between its open and rename.
    bool midWrite = false;
    for (const auto& [path, time] : filesEndingWith(root.path, ".tmp")) {
      const auto before = temporariesBefore.find(path);
      midWrite = midWrite || before == temporariesBefore.end() || before->second != time;
    }
    killedMidWrite += midWrite;
    // Every slot that had a file decodes from its primary or its backup, with the count written;
    // a slot may be left with only its backup when the kill fell between the two renames.
    std::set<std::string> slots;
    for (const auto& entry : fs::recursive_directory_iterator(root.path)) {
      const std::string name = entry.path().string();
      if (name.ends_with(".sav")) slots.insert(name);
      if (name.ends_with(".sav.bak")) slots.insert(name.substr(0, name.size() - 4));
    }
    bool onlyBackup = false;
    for (const std::string& name : slots) {
      auto decoded = decode(name);
      onlyBackup = onlyBackup || !fs::exists(name);
      if (!decoded) decoded = decode(name + ".bak");
      ASSERT_TRUE(decoded.has_value()) << name;
      EXPECT_EQ(decoded->Records, decoded->Metadata.EntityCount) << name;
      if (name.ends_with("world/global.sav")) {
        EXPECT_EQ(decoded->Records, kEntities) << name;
      }
    }
    killedBetweenRenames += onlyBackup;
    ASSERT_TRUE(slots.contains((root / "world/global.sav").string()));
  }
  std::cout << "[ kill loop ] " << rounds << " rounds: world loaded before the kill in " << loadedBeforeKill
            << ", global.sav rewritten in " << savedBeforeKill << ", killed mid-write in " << killedMidWrite
            << ", a slot left with only its backup in " << killedBetweenRenames << "\n";
  ServerRun last(root.path);
  // Loading 10,000 entities is slow on a loaded runner, and slower still under the sanitizers.
  ASSERT_TRUE(last.saw(kLoaded, 180s)) << last.out();
  EXPECT_EQ(last.stop(), 0) << last.out();
}

}  // namespace
