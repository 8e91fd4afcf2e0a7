// The mod rebuild over 10,000 offered files: cold (no hash cache, every file digested) against warm
// (an unchanged tree, every digest from the cache). The warm run should cost at most a twentieth of
// the cold one.
//
// The tree is laid out as a server holds it: a loader folder of 100 files and 99 mod folders, each
// with a manifest, 100 client files and a few server-side files that are never offered. Each set of
// 100 files mixes what such content is made of: 60 scripts and settings (0.5-16 KiB), 25 textures
// and sounds (16-256 KiB), 10 libraries and sound banks (32-512 KiB) and 5 packed assets
// (0.5-2 MiB), about 1.3 GB in all. The files were just written, so the cold run reads them from
// memory, not from disk: a cold start from disk only makes the cold run longer.
//
// The Small pair repeats both runs over 10,000 files of 4 KiB each, where listing and status reads
// weigh most. The CTest smoke run (HLY_BENCH_SMOKE) offers 3 sets of 100 files (the loader and two
// mods), none over 4 KiB.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "bench/support/smoke.hpp"
#include "server/core/guid.hpp"
#include "server/web/content/mod_manager.hpp"

using namespace Halyard;
using namespace Halyard::Web;
namespace fs = std::filesystem;

namespace {

using Halyard::Bench::smokeRun;
using Halyard::Bench::sizeOr;

constexpr int kFilesPerSet = 100;
const int kMods = sizeOr(99, 2);
const int kOfferedFiles = kFilesPerSet * (kMods + 1);

struct FileKind {
  int count;
  std::size_t minBytes;
  std::size_t maxBytes;
  const char* extension;
  const char* folder;
};

// One set of 100 files, in the proportions above.
constexpr FileKind kMix[] = {
    {30, 512, 16 << 10, ".lua", "Scripts"},
    {20, 512, 8 << 10, ".json", "Config"},
    {10, 512, 4 << 10, ".txt", "Text"},
    {15, 16 << 10, 256 << 10, ".png", "Textures"},
    {10, 16 << 10, 256 << 10, ".ogg", "Sounds"},
    {6, 32 << 10, 512 << 10, ".dll", "Bin"},
    {4, 32 << 10, 512 << 10, ".bnk", "Sounds"},
    {2, 512 << 10, 2 << 20, ".pak", "Content/Paks"},
    {2, 512 << 10, 2 << 20, ".ucas", "Content/Paks"},
    {1, 512 << 10, 2 << 20, ".utoc", "Content/Paks"},
};

class ContentTree {
 public:
  ContentTree(bool mixed) : mixed_(mixed) {
    std::mt19937_64 random(19);
    noise_.resize(sizeOr<std::size_t>(8u << 20, 64u << 10));
    for (auto& c : noise_) c = static_cast<char>(random());
    writeSet(root_ / "modloader" / "@GAME" / "Mods" / "Loader", random);
    for (int m = 0; m < kMods; ++m) {
      const auto mod = root_ / "mods" / ("Mod" + std::to_string(m));
      fs::create_directories(mod);
      std::ofstream(mod / "manifest.json", std::ios::binary)
          << R"({"UniqueId":"bench.mod)" << m << R"(","Name":"Mod )" << m
          << R"(","Version":"1.0.)" << m << R"(","Author":"bench","Dependencies":[]})";
      writeSet(mod / "client", random);
      for (int s = 0; s < 3; ++s) write(mod / "server" / ("Server" + std::to_string(s) + ".dll"), 64 << 10, random);
    }
  }
  ~ContentTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void writeSet(const fs::path& folder, std::mt19937_64& random) {
    int n = 0;
    for (const auto& kind : kMix) {
      for (int i = 0; i < kind.count; ++i, ++n) {
        std::size_t size = 4096;
        if (mixed_) size = std::uniform_int_distribution<std::size_t>(kind.minBytes, kind.maxBytes)(random);
        if (smokeRun()) size = std::min<std::size_t>(size, 4096);
        write(folder / kind.folder / ("File" + std::to_string(n) + kind.extension), size, random);
      }
    }
  }

  void write(const fs::path& file, std::size_t size, std::mt19937_64& random) {
    fs::create_directories(file.parent_path());
    // A slice of the noise at a random place, so no two files share their content.
    const auto offset = std::uniform_int_distribution<std::size_t>(0, noise_.size() - size)(random);
    std::ofstream out(file, std::ios::binary);
    out.write(noise_.data() + offset, static_cast<std::streamsize>(size));
    const auto serial = files_++;
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(&serial), static_cast<std::streamsize>(std::min(size, sizeof serial)));
    bytes_ += size;
  }

  bool mixed_;
  fs::path root_ = fs::temp_directory_path() / ("hly-content-bench-" + Core::Guid::newGuid().toString());
  std::string noise_;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
};

ContentTree& tree(bool mixed) {
  static std::unique_ptr<ContentTree> trees[2];
  auto& slot = trees[mixed ? 1 : 0];
  if (!slot) {
    trees[mixed ? 0 : 1].reset();  // one tree on disk at a time
    slot = std::make_unique<ContentTree>(mixed);
  }
  return *slot;
}

std::size_t offeredFiles(const ModManager& mods) {
  std::size_t files = 0;
  if (mods.Index()) {
    for (const auto& p : mods.Index()->Packages) files += p.Files.size();
  }
  return files;
}

void cold(benchmark::State& state, bool mixed) {
  auto& t = tree(mixed);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(t.root() / ".content-cache");
    state.ResumeTiming();
    ModManager mods(Core::Logger(), t.root());
    mods.RebuildModDownloadCacheAsync();
    if (mods.FilesRead() != static_cast<std::size_t>(kOfferedFiles)) {
      state.SkipWithError("the cold run read fewer files");
    }
    // Each mod also offers its generated manifest.
    if (offeredFiles(mods) != static_cast<std::size_t>(kOfferedFiles + kMods)) {
      state.SkipWithError("not every file was offered");
    }
  }
  state.SetItemsProcessed(state.iterations() * kOfferedFiles);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.bytes()));
}

void warm(benchmark::State& state, bool mixed) {
  auto& t = tree(mixed);
  ModManager(Core::Logger(), t.root()).RebuildModDownloadCacheAsync();
  for (auto _ : state) {
    ModManager mods(Core::Logger(), t.root());
    mods.RebuildModDownloadCacheAsync();
    if (mods.FilesRead() != 0) state.SkipWithError("the warm run read files");
    if (offeredFiles(mods) != static_cast<std::size_t>(kOfferedFiles + kMods)) {
      state.SkipWithError("not every file was offered");
    }
  }
  state.SetItemsProcessed(state.iterations() * kOfferedFiles);
}

void ColdRebuild10k(benchmark::State& state) { cold(state, true); }
void WarmRebuild10k(benchmark::State& state) { warm(state, true); }
void ColdRebuild10kSmall(benchmark::State& state) { cold(state, false); }
void WarmRebuild10kSmall(benchmark::State& state) { warm(state, false); }

}  // namespace

BENCHMARK(ColdRebuild10k)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(3));
BENCHMARK(WarmRebuild10k)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(10));
BENCHMARK(ColdRebuild10kSmall)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(3));
BENCHMARK(WarmRebuild10kSmall)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(10));
BENCHMARK_MAIN();
