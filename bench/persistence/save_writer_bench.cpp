// The save writer and the loop's share of a save:
//   BM_LoopStepOfAutosave   SaveWorld with the writer idle (selection, value copy, queueing: what
//                           the relay loop's autosave step costs; the encoding is the writer's)
//                           of a world like a real one (one item-value table, a cell of 10,000
//                           entities), and /many_tables:1 of 1,000 item-value tables; counters
//                           p50_ms and max_ms over 20 saves, first_ms the first of them
//   BM_WriterSlot           the cell's slot on the writer: pack (Fastest), write, fsync, rename
//   BM_RawDeflateWriteFsync the same bytes through zlib's compress2 (level 1), one write, fsync
//   BM_ShutdownDrain200     200 queued player saves drained by the stop
// The smoke run shrinks the cell to 100 entities, the tables to 10 and the drain to 8 saves.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "bench/support/smoke.hpp"
#include "server/persistence/save_metadata.hpp"
#include "server/persistence/save_service.hpp"
#include "tests/persistence/persistence_world.hpp"
#include "tests/persistence/save_test_support.hpp"

namespace Halyard::Relay::Persistence::Testing {
namespace {

const int kEntities = ::Halyard::Bench::sizeOr(10'000, 100);
// Each item-value table reserves its declared capacity (about 0.5 MB); a real world holds one.
const int kItemTables = ::Halyard::Bench::sizeOr(1'000, 10);
const int kDrainedSaves = ::Halyard::Bench::sizeOr(200, 8);

PersistentId benchId(int i) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0xB0;
  bytes[13] = static_cast<std::uint8_t>(i >> 16);
  bytes[14] = static_cast<std::uint8_t>(i >> 8);
  bytes[15] = static_cast<std::uint8_t>(i);
  return PersistentId(Core::Guid::fromBytes(bytes));
}

// A world like a real one: its scope with the one item-value table, an area and a cell of
// kEntities entities of the game's cell archetypes (furniture, containers, flora, dropped items,
// NPCs). With `manyTables`, kItemTables item-value tables and nothing else instead.
struct BigWorld {
  explicit BigWorld(bool manyTables) {
    w.worldScope(pid(1));
    if (manyTables) {
      for (int i = 1; i <= kItemTables; ++i) w.entity(w.game.ItemValues, std::nullopt, benchId(i));
      return;
    }
    w.entity(w.game.ItemValues, std::nullopt, pid(2));
    const Ecs::Entity area = w.areaScope("Vale of Ash", pid(3));
    cell = w.cellScope(area, "3,-2", pid(4));
    for (int i = 1; i <= kEntities; ++i) {
      w.entity(w.cellContentArchetype(i), cell, benchId(i));
    }
  }
  PersistenceWorld w;
  Ecs::Entity cell;
};

BigWorld& bigWorld(bool manyTables = false) {
  static BigWorld* worlds[2] = {};
  BigWorld*& world = worlds[manyTables ? 1 : 0];
  if (!world) world = new BigWorld(manyTables);
  return *world;
}

std::shared_ptr<const SaveFormatRegistry> formats() {
  return std::make_shared<SaveFormatRegistry>(
      std::vector<std::shared_ptr<const ISaveFormat>>{std::make_shared<JsonSaveFormat>()});
}

void BM_LoopStepOfAutosave(benchmark::State& state) {
  BigWorld& big = bigWorld(state.range(0) == 1);
  TempRoot root;
  SaveOptions options;
  options.RootPath = root.str();
  CapturedLog log;
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh, idle manager each time: the queue holds only this save.
    auto manager = std::make_shared<AsyncSaveManager>(std::make_shared<FileSaveStore>(options), options, log.logger);
    SaveService service({big.w.world, big.w.manager, big.w.jobs, big.w.resolver}, manager, formats(), options, nullptr,
                        log.logger);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(service.SaveWorld("autosave"));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // The first save of the run pays for fresh pages (its copy's memory is reused afterwards).
  state.counters["first_ms"] = ms.front();
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_LoopStepOfAutosave)
    ->ArgName("many_tables")
    ->DenseRange(0, 1)
    ->Iterations(::Halyard::Bench::iterationsOr(20))
    ->Unit(benchmark::kMillisecond);

// The content of the real world's cell: the largest slot of an autosave.
struct SlotBytes {
  SlotBytes() {
    BigWorld& big = bigWorld();
    const SavePartition cell = SavePartition::ForCell(big.cell.GetComponent<CellScopeComponent>().Cell());
    const SaveSelection selection = SelectSavableEntities(big.w.world, big.w.resolver, nullptr, cell);
    const std::string text = big.w.write(*selection.Find(cell), cell);
    content.assign(text.begin(), text.end());
    SaveMetadata m;
    m.Format = SaveFormatId::Json;
    m.Layer = SaveLayer::Cell;
    m.EntityCount = kEntities + 1;
    metadata = SaveMetadata::ToJson(m);
  }
  Bytes metadata, content;
};

SlotBytes& slotBytes() {
  static SlotBytes bytes;
  return bytes;
}

void BM_WriterSlot(benchmark::State& state) {
  const SlotBytes& bytes = slotBytes();
  TempRoot root;
  SaveOptions options;
  options.RootPath = root.str();
  FileSaveStore store(options);
  for (auto _ : state) {
    const Bytes archive = SaveArchive::Pack(bytes.metadata, bytes.content, CompressionLevel::Fastest);
    store.Write(SaveSlot::ForArea(AreaId("bench", false)), archive);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.content.size()));
}
BENCHMARK(BM_WriterSlot)->Unit(benchmark::kMillisecond);

void BM_RawDeflateWriteFsync(benchmark::State& state) {
  const SlotBytes& bytes = slotBytes();
  TempRoot root;
  fs::create_directories(root.path);
  const std::string path = (root / "raw.bin").string();
  Bytes input = bytes.metadata;
  input.insert(input.end(), bytes.content.begin(), bytes.content.end());
  Bytes out(compressBound(static_cast<uLong>(input.size())));
  for (auto _ : state) {
    uLongf size = static_cast<uLongf>(out.size());
    compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), 1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, out.data(), size));
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.content.size()));
}
BENCHMARK(BM_RawDeflateWriteFsync)->Unit(benchmark::kMillisecond);

void BM_ShutdownDrain200(benchmark::State& state) {
  // A player's save: its scope, character and a few dozen items, about 40 KB of content.
  const std::string content(40'000, 'x');
  CapturedLog log;
  for (auto _ : state) {
    state.PauseTiming();
    TempRoot root;
    SaveOptions options;
    options.RootPath = root.str();
    AsyncSaveManager manager(std::make_shared<FileSaveStore>(options), options, log.logger);
    manager.StartAsync();
    for (int i = 0; i < kDrainedSaves; ++i) {
      std::array<std::uint8_t, 16> bytes{};
      bytes[15] = static_cast<std::uint8_t>(i);
      bytes[14] = static_cast<std::uint8_t>(i >> 8);
      manager.EnqueueWrite(snapshotOf(SaveSlot::ForPlayer(Core::Guid::fromBytes(bytes)), "{}", content));
    }
    state.ResumeTiming();
    manager.StopAsync();
  }
}
BENCHMARK(BM_ShutdownDrain200)->Iterations(::Halyard::Bench::iterationsOr(3))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Halyard::Relay::Persistence::Testing

BENCHMARK_MAIN();
