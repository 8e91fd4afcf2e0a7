// One cell partition of 10,000 entities of the game's cell archetypes (60 % furniture, containers
// and flora, 30 % dropped items, 10 % NPCs) with realistic values:
//   BM_SaveOnLoopThread   selection, partition resolution and the value copy (the loop's share),
//                         the first save of a fresh world and later ones apart
//   BM_EncodeCapture      encoding that copy into the content's bytes (the save writer's share)
//   BM_SelectAndWrite     selection and Write, encoding included, all on one thread
//   BM_Pack / BM_Read     the archive at each level, beside zlib's compress2 / uncompress alone
//   BM_LoadFromArchive    archive bytes to entities in an empty store, beside inflate + JSON parse
//   BM_LoadPairedWithFloor  the two in one loop, with their ratio
//   BM_ListSaveFiles      the start's listing of a save root with 10,000 and 20,000 cell files
//   BM_SteppedSaveOfACrowdedCell  a stepped world save (the autosave's 4 ms budget a step) of a cell
//                         holding 72,000 dropped items: its steps, the longest, and its first and
//                         last (the collection and the cell's write)
// Counters: content MB/s ("bytes_per_second") and sizes ("content_bytes", "archive_bytes").
// The smoke run's partition holds 100 entities.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "bench/support/smoke.hpp"
#include "server/game/components_i.hpp"
#include "server/game/components_ii.hpp"
#include "server/game/components_iii.hpp"
#include "server/persistence/async_save_manager.hpp"
#include "server/persistence/file_save_store.hpp"
#include "server/persistence/save_archive.hpp"
#include "server/persistence/save_metadata.hpp"
#include "server/persistence/save_service.hpp"
#include "tests/persistence/persistence_world.hpp"
#include "tests/persistence/save_test_support.hpp"

namespace Halyard::Relay::Persistence::Testing {
namespace {

using namespace Common::Corvale::ECS::Components;

const int kEntities = ::Halyard::Bench::sizeOr(10'000, 100);

struct CellWorld {
  CellWorld() {
    area = w.areaScope("Vale of Ash", pid(1));
    cell = w.cellScope(area, "3,-2", pid(2));
    partition = SavePartition::ForCell(cell.GetComponent<CellScopeComponent>().Cell());
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-4096.0f, 4096.0f);
    for (int i = 0; i < kEntities; ++i) {
      const ArchetypeId archetype = w.cellContentArchetype(i);
      std::array<std::uint8_t, 16> bytes{};
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      const Ecs::Entity e = w.entity(archetype, cell, PersistentId(Core::Guid::fromBytes(bytes)));
      if (e.HasComponent<TransformComponent>()) {
        auto& t = e.GetComponent<TransformComponent>();
        t.Position(Vector3{coordinate(random), coordinate(random), coordinate(random) / 8});
        t.Rotation(coordinate(random) / 4096.0f * 180.0f);
      }
      if (e.HasComponent<RefIdComponent>()) e.GetComponent<RefIdComponent>().RefId(0x0001A000u + static_cast<std::uint32_t>(i));
      if (e.HasComponent<StackCountComponent>()) e.GetComponent<StackCountComponent>().Count(1 + i % 5);
      if (e.HasComponent<FloraComponent>()) e.GetComponent<FloraComponent>().IsHarvested(i % 3 == 0);
      if (e.HasComponent<VitalsComponent>()) {
        auto& v = e.GetComponent<VitalsComponent>();
        v.Hp(57.25f);
        v.HpBase(120.0f);
        v.Magicka(33.0f);
        v.Fatigue(80.5f);
      }
      if (e.HasComponent<LevelComponent>()) e.GetComponent<LevelComponent>().Level(static_cast<std::uint16_t>(1 + i % 40));
    }
  }

  // The save service's own selection of the partition's entities.
  std::vector<EntityToSave> select() {
    SaveSelection selection = SelectSavableEntities(w.world, w.resolver, nullptr, partition);
    const auto found = selection.Lists.find(partition);
    return found == selection.Lists.end() ? std::vector<EntityToSave>{} : std::move(found->second);
  }

  // What the save service does on the loop thread for one partition: select, resolve, copy.
  SaveCapture capture() { return EntitySaveWriter(w.jobs, w.world, w.resolver).Capture(select(), partition); }

  // Selection and encoding on one thread.
  std::string save() { return w.write(select(), partition); }

  PersistenceWorld w;
  Ecs::Entity area, cell;
  SavePartition partition;
};

CellWorld& world() {
  static CellWorld* shared = new CellWorld();
  return *shared;
}

const std::string& content() {
  static const std::string text = world().save();
  return text;
}

const Bytes& metadata() {
  static const Bytes bytes = [] {
    SaveMetadata m;
    m.Format = SaveFormatId::Json;
    m.Layer = SaveLayer::Cell;
    m.EntityCount = kEntities;
    return SaveMetadata::ToJson(m);
  }();
  return bytes;
}

std::span<const std::uint8_t> contentBytes() {
  return {reinterpret_cast<const std::uint8_t*>(content().data()), content().size()};
}

const CompressionLevel kLevels[] = {CompressionLevel::Fastest, CompressionLevel::Optimal,
                                    CompressionLevel::SmallestSize, CompressionLevel::NoCompression};
int zlibLevel(CompressionLevel level) {
  switch (level) {
    case CompressionLevel::Fastest: return 1;
    case CompressionLevel::Optimal: return 6;
    case CompressionLevel::SmallestSize: return 9;
    default: return 0;
  }
}

// The loop's share of a save, /first: the first save of a fresh world (a run's first autosave,
// when nothing is warm yet), each iteration on a world built while the clock is stopped; /steady:
// later saves of one world.
void BM_SaveOnLoopThread(benchmark::State& state) {
  const bool first = state.range(0) == 1;
  std::unique_ptr<CellWorld> fresh;
  CellWorld* cw = first ? nullptr : &world();
  if (!first) benchmark::DoNotOptimize(cw->capture().Written());  // the steady state starts warm
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      fresh.reset();
      fresh = std::make_unique<CellWorld>();
      cw = fresh.get();
      state.ResumeTiming();
    }
    const SaveCapture capture = cw->capture();
    benchmark::DoNotOptimize(capture.Written());
  }
  fresh.reset();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
  state.counters["content_bytes"] = static_cast<double>(content().size());
}
BENCHMARK(BM_SaveOnLoopThread)->ArgName("first")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOnLoopThread)
    ->ArgName("first")
    ->Arg(1)
    ->Iterations(::Halyard::Bench::iterationsOr(5))
    ->Unit(benchmark::kMillisecond);

void BM_EncodeCapture(benchmark::State& state) {
  const SaveCapture capture = world().capture();
  for (auto _ : state) {
    JsonSaveWriter writer;
    capture.Encode(writer.Writer());
    benchmark::DoNotOptimize(writer.Written().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_EncodeCapture)->Unit(benchmark::kMillisecond);

void BM_SelectAndWrite(benchmark::State& state) {
  CellWorld& cw = world();
  for (auto _ : state) {
    const std::string text = cw.save();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_SelectAndWrite)->Unit(benchmark::kMillisecond);

void BM_Pack(benchmark::State& state) {
  const CompressionLevel level = kLevels[state.range(0)];
  const Bytes& meta = metadata();
  const auto bytes = contentBytes();
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytes zip = SaveArchive::Pack(meta, bytes, level);
    size = zip.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
  state.counters["archive_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Pack)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// zlib alone on the same bytes (both entries), at the same level.
void BM_ZlibCompress2(benchmark::State& state) {
  const int level = zlibLevel(kLevels[state.range(0)]);
  Bytes out(compressBound(static_cast<uLong>(content().size())) + 64);
  const std::span<const std::uint8_t> inputs[] = {metadata(), contentBytes()};
  uLongf size = 0;
  for (auto _ : state) {
    for (const std::span<const std::uint8_t> input : inputs) {
      size = static_cast<uLongf>(out.size());
      compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), level);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_ZlibCompress2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  const Bytes zip = SaveArchive::Pack(metadata(), contentBytes(), kLevels[state.range(0)]);
  for (auto _ : state) {
    const SaveArchiveEntries entries = SaveArchive::Read(zip);
    benchmark::DoNotOptimize(entries.Content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_Read)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress(benchmark::State& state) {
  const int level = zlibLevel(kLevels[state.range(0)]);
  std::vector<Bytes> packed;
  for (const std::span<const std::uint8_t> input : {std::span<const std::uint8_t>(metadata()), contentBytes()}) {
    Bytes out(compressBound(static_cast<uLong>(input.size())));
    uLongf size = static_cast<uLongf>(out.size());
    compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), level);
    out.resize(size);
    packed.push_back(std::move(out));
  }
  Bytes target(content().size() + metadata().size());
  for (auto _ : state) {
    for (const Bytes& p : packed) {
      uLongf size = static_cast<uLongf>(target.size());
      uncompress(target.data(), &size, p.data(), static_cast<uLong>(p.size()));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_ZlibUncompress)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_LoadFromArchive(benchmark::State& state) {
  const Bytes zip = SaveArchive::Pack(metadata(), contentBytes(), CompressionLevel::Fastest);
  const SavePartition partition = world().partition;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<PersistenceWorld>();
    state.ResumeTiming();
    const SaveArchiveEntries entries = SaveArchive::Read(zip);
    const SaveMetadata m = SaveMetadata::FromJson(entries.Metadata);
    benchmark::DoNotOptimize(m.EntityCount);
    const SaveLoadResult result = target->load(asText(entries.Content), partition);
    benchmark::DoNotOptimize(result.Created.data());
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_LoadFromArchive)->Unit(benchmark::kMillisecond);

// The floor of a load: inflate both entries and parse the content, nothing else.
void BM_InflateAndParse(benchmark::State& state) {
  const Bytes zip = SaveArchive::Pack(metadata(), contentBytes(), CompressionLevel::Fastest);
  Bytes packed(compressBound(static_cast<uLong>(content().size())));
  uLongf packedSize = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &packedSize, contentBytes().data(), static_cast<uLong>(content().size()), 1);
  Bytes target(content().size());
  for (auto _ : state) {
    uLongf size = static_cast<uLongf>(target.size());
    uncompress(target.data(), &size, packed.data(), packedSize);
    const auto doc = Core::JsonDocument::parse(asText(target));
    benchmark::DoNotOptimize(doc.root().kind());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_InflateAndParse)->Unit(benchmark::kMillisecond);

double threadCpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The two above in one loop, each timed on this thread's CPU clock: on a shared machine the load
// drifts between separate benchmarks, while the halves of one pair see the same conditions.
// Counters: mean CPU milliseconds of each and their ratio.
void BM_LoadPairedWithFloor(benchmark::State& state) {
  const Bytes zip = SaveArchive::Pack(metadata(), contentBytes(), CompressionLevel::Fastest);
  Bytes packed(compressBound(static_cast<uLong>(content().size())));
  uLongf packedSize = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &packedSize, contentBytes().data(), static_cast<uLong>(content().size()), 1);
  Bytes inflated(content().size());
  const SavePartition partition = world().partition;
  double load = 0, floor = 0;
  for (auto _ : state) {
    auto target = std::make_unique<PersistenceWorld>();
    const double t0 = threadCpuMillis();
    {
      uLongf size = static_cast<uLongf>(inflated.size());
      uncompress(inflated.data(), &size, packed.data(), packedSize);
      const auto doc = Core::JsonDocument::parse(asText(inflated));
      benchmark::DoNotOptimize(doc.root().kind());
    }
    const double t1 = threadCpuMillis();
    {
      const SaveArchiveEntries entries = SaveArchive::Read(zip);
      const SaveMetadata m = SaveMetadata::FromJson(entries.Metadata);
      benchmark::DoNotOptimize(m.EntityCount);
      const SaveLoadResult result = target->load(asText(entries.Content), partition);
      benchmark::DoNotOptimize(result.Created.data());
    }
    const double t2 = threadCpuMillis();
    floor += t1 - t0;
    load += t2 - t1;
    target.reset();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["load_ms"] = load / runs;
  state.counters["floor_ms"] = floor / runs;
  state.counters["load_over_floor"] = floor > 0 ? load / floor : 0;
}
BENCHMARK(BM_LoadPairedWithFloor)->Unit(benchmark::kMillisecond);

// A save root with `count` cell files, one in ten with a backup beside it; removed with the object.
struct SaveRootOfFiles {
  explicit SaveRootOfFiles(int count)
      : root(std::filesystem::temp_directory_path() /
             ("hly-list-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count))) {
    std::filesystem::remove_all(root);
    for (int i = 0; i < count; ++i) {
      const auto slot = SaveSlot::ForCell(FullCellId(AreaId("Vale " + std::to_string(i / 500), false),
                                                     CellId(std::to_string(i % 97) + "," + std::to_string(i), false)));
      const auto file = root / slot.ToString();
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << 'x';
      if (i % 10 == 0) std::ofstream(file.string() + ".bak") << 'x';
    }
  }
  ~SaveRootOfFiles() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

void BM_ListSaveFiles(benchmark::State& state) {
  const SaveRootOfFiles files(static_cast<int>(state.range(0)));
  SaveOptions options;
  options.RootPath = files.root.string();
  FileSaveStore store(options);
  std::size_t listed = 0;
  for (auto _ : state) listed = store.List().size();
  if (listed != static_cast<std::size_t>(state.range(0))) state.SkipWithError("the listing missed files");
  state.counters["slots"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListSaveFiles)
    ->Arg(::Halyard::Bench::sizeOr(10'000, 50))
    ->Arg(::Halyard::Bench::sizeOr(20'000, 100))
    ->Iterations(::Halyard::Bench::iterationsOr(3))
    ->Unit(benchmark::kMillisecond);

// The autosave's steps over one crowded cell: each step is given the autosave's budget; the
// writer is not running, so what is written stays queued (a cell is one write).
void BM_SteppedSaveOfACrowdedCell(benchmark::State& state) {
  const int items = ::Halyard::Bench::sizeOr(static_cast<int>(state.range(0)), 500);
  TempRoot root;
  CapturedLog log;
  SaveOptions options;
  options.RootPath = root.str();
  auto manager = std::make_shared<AsyncSaveManager>(std::make_shared<FileSaveStore>(options), options, log.logger);
  PersistenceWorld w;
  w.worldScope(pid(1));
  const Ecs::Entity area = w.areaScope("Vale of Ash", pid(2));
  const Ecs::Entity cell = w.cellScope(area, "0,0", pid(3));
  for (int i = 0; i < items; ++i) w.entity(w.game.DroppedItem, cell, pid(100'000 + i));
  auto formats = std::make_shared<SaveFormatRegistry>(
      std::vector<std::shared_ptr<const ISaveFormat>>{std::make_shared<JsonSaveFormat>()});
  SaveService service({w.world, w.manager, w.jobs, w.resolver}, manager, formats, options,
                      std::make_shared<SystemSaveTimeProvider>(), log.logger);
  constexpr auto kBudget = std::chrono::microseconds(4'000);
  double longest = 0, first = 0, last = 0, steps = 0, longestAt = 0;
  for (auto _ : state) {
    auto pass = service.BeginWorldSave("autosave");
    for (int step = 0;; ++step) {
      const auto began = std::chrono::steady_clock::now();
      const bool done = pass->Step(kBudget);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      if (step == 0) first = ms;
      if (ms > longest) {
        longest = ms;
        longestAt = step;
      }
      if (done) {
        last = ms;
        steps = step + 1;
        break;
      }
    }
  }
  state.counters["steps"] = steps;
  state.counters["longest_step_ms"] = longest;
  state.counters["longest_step_index"] = longestAt;
  state.counters["first_step_ms"] = first;
  state.counters["last_step_ms"] = last;
}
BENCHMARK(BM_SteppedSaveOfACrowdedCell)
    ->Arg(72'000)
    ->Iterations(::Halyard::Bench::iterationsOr(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Halyard::Relay::Persistence::Testing

BENCHMARK_MAIN();
