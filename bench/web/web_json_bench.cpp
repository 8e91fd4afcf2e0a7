// Writing 200 records: the web serializer's descriptors against boost::json::serialize of the same data.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "server/web/web_records.hpp"

using namespace Halyard::Web;

namespace {

// The same 200 records for both benchmarks, varied so that each branch is written: odd ones have
// an avatar, even ones none, and every third from 0 is a superuser, 67 in all.
std::vector<AuthMeResponse> records() {
  std::vector<AuthMeResponse> out;
  for (int i = 0; i < 200; ++i) {
    out.push_back({i, "0f8fad5b-d9cb-469f-a165-70867728950e", "user " + std::to_string(i),
                   i % 2 ? std::optional<std::string>("https://pic.example/" + std::to_string(i)) : std::nullopt, true,
                   i % 3 == 0, {"users.manage", "players.manage"}});
  }
  return out;
}

// The records are built once before the timed loop, so only the serializing is measured.
void WebSerializer(benchmark::State& state) {
  const auto data = records();
  for (auto _ : state) {
    auto text = WebJson::Serialize(data, WebJsonOptions::Http());
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}

// Builds the whole boost::json tree inside the timed loop, so its cost counts along with that of
// the text.
void BoostJsonSerialize(benchmark::State& state) {
  const auto data = records();
  for (auto _ : state) {
    boost::json::array array;
    for (const auto& r : data) {
      boost::json::object o;
      o["id"] = r.Id;
      o["subjectId"] = r.SubjectId;
      o["username"] = r.Username;
      // A missing avatar is written as an explicit null, so the key is present in every record.
      o["avatarUrl"] = r.AvatarUrl ? boost::json::value(*r.AvatarUrl) : boost::json::value(nullptr);
      o["isActive"] = r.IsActive;
      o["isSuperuser"] = r.IsSuperuser;
      boost::json::array permissions;
      for (const auto& p : r.Permissions) permissions.emplace_back(p);
      o["permissions"] = std::move(permissions);
      array.emplace_back(std::move(o));
    }
    auto text = boost::json::serialize(array);
    benchmark::DoNotOptimize(text);
  }
  // The 200 must match the number of records made by records(), or the items per second are wrong.
  state.SetItemsProcessed(state.iterations() * 200);
}

}  // namespace

BENCHMARK(WebSerializer);
BENCHMARK(BoostJsonSerialize);
BENCHMARK_MAIN();
