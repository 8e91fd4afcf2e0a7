// The mod rebuild over 10,000 files of 4 KiB: cold (no hash cache, every file digested) against
// warm (an unchanged folder, every digest from the cache). The warm run should cost at most a
// twentieth of the cold one.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/support/smoke.hpp"
#include "server/core/guid.hpp"
#include "server/web/content/mod_manager.hpp"

using namespace Halyard;
using namespace Halyard::Web;
namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path root = fs::temp_directory_path() / ("hly-content-bench-" + Core::Guid::newGuid().toString());
  Folder() {
    const std::string bytes(4096, 'c');
    for (int i = 0; i < 10'000; ++i) {
      const auto dir = root / "modloader" / "@GAME" / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << bytes << i;
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void ColdRebuild10k(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.root / ".content-cache");
    state.ResumeTiming();
    ModManager mods(Core::Logger(), f.root);
    mods.RebuildModDownloadCacheAsync();
    if (mods.FilesRead() != 10'000) state.SkipWithError("the cold run read fewer files");
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}

void WarmRebuild10k(benchmark::State& state) {
  auto& f = folder();
  ModManager(Core::Logger(), f.root).RebuildModDownloadCacheAsync();
  for (auto _ : state) {
    ModManager mods(Core::Logger(), f.root);
    mods.RebuildModDownloadCacheAsync();
    if (mods.FilesRead() != 0) state.SkipWithError("the warm run read files");
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}

}  // namespace

BENCHMARK(ColdRebuild10k)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(3));
BENCHMARK(WarmRebuild10k)->Unit(benchmark::kMillisecond)->Iterations(Halyard::Bench::iterationsOr(3));
BENCHMARK_MAIN();
