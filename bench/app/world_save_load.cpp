// World-save load program: the whole server composition in this process (the game's world, its
// persistence and autosave, on a temporary save root), and players on loopback who explore one area
// as players do: each walks a lane of its own and reports the 3x3 cells around it as its active
// cells, so every step opens three cells the world keeps. At each milestone of cells the walk
// pauses for one whole autosave, and the program reports:
//   - the autosave's share of the loop (the longest time the autosave system took in one step, as
//     wall time and as the loop thread's CPU time, which a busy machine's preemption does not add);
//   - the longest gap between two loop steps during the save (10 ms when the loop keeps its pace);
//   - the save's length from its first step to its last capture; the peak RSS, and the RSS when the
//     milestone was reached (before the save) and after the save.
// At the end it stops the host as SIGTERM does and reports the shutdown's length; with
// --slow-save the Global slot's temporary file is a FIFO nobody reads first, so the shutdown's
// write outlasts the host's shutdown time-out.
//
//   world_save_load [--cells N,N,...] [--players P] [--steps-per-second S] [--autosave SECONDS]
//                   [--slow-save]
//
// Exit code 1 when a player cannot connect or join, or the world stops growing.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/loopback_port.hpp"
#include "server/app/server_composition.hpp"
#include "server/core/host/host.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/logging/logger.hpp"
#include "server/persistence/save_synchronizer.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/relay_messages.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_state.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/store/ecs/systems/system_group.hpp"
#include "server/store/world/store.hpp"
#include "server/transport/net_event_listener.hpp"
#include "server/transport/net_manager.hpp"

namespace Halyard::Relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<int> cells{1'000, 5'000, 20'000};
  int players = 16;
  // Three new cells a step: 18 a second, inside the relay's 1,200 new cells a minute per player.
  int stepsPerSecond = 6;
  int autosaveSeconds = 5;
  bool slowSave = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "world_save_load: %s\nusage: world_save_load [--cells N,N,...] [--players P] "
               "[--steps-per-second S] [--autosave SECONDS] [--slow-save]\n",
               why.c_str());
  std::exit(2);
}

int number(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    usage("bad number " + std::string(text));
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage("missing value for " + std::string(a));
      return argv[++i];
    };
    if (a == "--cells") {
      o.cells.clear();
      std::string_view list = value();
      while (!list.empty()) {
        const auto comma = list.find(',');
        o.cells.push_back(number(list.substr(0, comma), 1, 1'000'000));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
      std::sort(o.cells.begin(), o.cells.end());
    } else if (a == "--players") {
      o.players = number(value(), 1, 64);
    } else if (a == "--steps-per-second") {
      o.stepsPerSecond = number(value(), 1, 1000);
    } else if (a == "--autosave") {
      o.autosaveSeconds = number(value(), 1, 3600);
    } else if (a == "--slow-save") {
      o.slowSave = true;
    } else {
      usage("unknown option " + std::string(a));
    }
  }
  return o;
}

// Peak and current resident set of this process, in MB.
std::pair<double, double> rssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double peak = 0, now = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmRSS:")) now = std::stod(line.substr(6)) / 1024.0;
  }
  return {peak, now};
}

// Counts the world saves' closing lines and keeps the errors.
class SaveSink final : public Core::ILogSink {
 public:
  void emit(const Core::LogEvent& event) override {
    std::lock_guard lock(mutex_);
    if (event.messageTemplate == "Saved {Entities} entities to {Slots} slots.") {
      ++saves_;
      last_ = event.renderMessage();
    }
    if (event.messageTemplate == "Saved world and players on shutdown.") shutdownSaved_ = Clock::now();
    if (event.level >= Core::LogLevel::Error && errors_.size() < 8) errors_.push_back(event.renderMessage());
    if (event.level >= Core::LogLevel::Warning && warnings_.size() < 8) warnings_.push_back(event.renderMessage());
  }
  int saves() {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  std::optional<Clock::time_point> shutdownSaved() {
    std::lock_guard lock(mutex_);
    return shutdownSaved_;
  }

 private:
  std::mutex mutex_;
  int saves_ = 0;
  std::string last_;
  std::vector<std::string> errors_, warnings_;
  std::optional<Clock::time_point> shutdownSaved_;
};

// Two systems around the autosave system in the root group: the time the autosave took in each
// step, and the gap between consecutive steps. Written on the loop thread, read from this one.
struct StepProbe {
  std::atomic<std::int64_t> maxAutosaveNs{0};
  std::atomic<std::int64_t> maxAutosaveCpuNs{0};  // the loop thread's CPU time: what preemption does not add
  std::int64_t beganCpuNs = 0;
  std::atomic<std::int64_t> maxGapNs{0};
  std::atomic<std::int64_t> busySteps{0};  // steps in which the autosave took over 0.1 ms
  std::int64_t beganNs = 0;
  std::int64_t lastEndNs = 0;
  // The gap runs from one step's probe to the next one's: the whole step, the timer's wait included.

  static std::int64_t cpuNow() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  static std::int64_t now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }
  void reset() {
    maxAutosaveNs = 0;
    maxAutosaveCpuNs = 0;
    maxGapNs = 0;
    busySteps = 0;
  }
  void begin() {
    const std::int64_t previous = beganNs;
    beganNs = now();
    beganCpuNs = cpuNow();
    if (previous != 0) raise(maxGapNs, beganNs - previous);
  }
  void end() {
    lastEndNs = now();
    const std::int64_t took = lastEndNs - beganNs;
    raise(maxAutosaveNs, took);
    raise(maxAutosaveCpuNs, cpuNow() - beganCpuNs);
    if (took > 100'000) busySteps.fetch_add(1);
  }
  static void raise(std::atomic<std::int64_t>& at, std::int64_t value) {
    std::int64_t seen = at.load();
    while (value > seen && !at.compare_exchange_weak(seen, value)) {
    }
  }
};

class ProbeSystem final : public Ecs::BaseSystem {
 public:
  ProbeSystem(StepProbe& probe, bool begin) : probe_(&probe), begin_(begin) {}
  std::string Name() const override { return begin_ ? "SaveProbeBegin" : "SaveProbeEnd"; }
  void OnUpdateGroup() override { begin_ ? probe_->begin() : probe_->end(); }

 private:
  StepProbe* probe_;
  bool begin_;
};

// One explorer: a loopback client that walks its own lane.
class Explorer {
 public:
  Explorer() : manager_(listener_) {
    listener_.NetworkReceive = [this](const Transport::NetPeerPtr&, std::span<const std::uint8_t> d, std::uint8_t,
                                      Transport::DeliveryMethod) {
      if (d.empty()) return;
      if (d[0] == static_cast<std::uint8_t>(RelayMessageCode::HandshakeConnected)) {
        Core::ByteReader r(d);
        r.getBytes(1 + 2 + 16);
        id = GetPlayerId(r);
        connected.store(true);
      }
      if (d[0] == static_cast<std::uint8_t>(RelayMessageCode::AreaEvent)) joined.store(true);
    };
  }
  ~Explorer() { manager_.Stop(false); }

  bool start(int port, std::span<const std::uint8_t> request) {
    if (!manager_.Start("127.0.0.1", "::1", 0)) return false;
    peer_ = manager_.Connect("127.0.0.1", port, request);
    return peer_ != nullptr;
  }
  void send(Core::ByteWriter& w) { peer_->Send(w.bytes(), Transport::DeliveryMethod::ReliableOrdered); }
  // One step along the lane: the 3x3 cells around the new place are the active ones.
  void step(int lane) {
    ++x_;
    std::vector<CellId> cells;
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        cells.emplace_back(std::to_string(x_ + dx) + "," + std::to_string(lane * 3 + dy), false);
    Core::ByteWriter w;
    RelayMessages::WriteActiveCells(w, id, cells);
    send(w);
  }

  PlayerId id;
  std::atomic<bool> connected{false};
  std::atomic<bool> joined{false};

 private:
  Transport::EventBasedNetListener listener_;
  Transport::NetManager manager_;
  Transport::NetPeerPtr peer_;
  int x_ = 0;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

using Halyard::Bench::freeUdpPort;

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

int run(const Options& o) {
  const fs::path root = fs::temp_directory_path() / ("hly-world-save-" + Core::Guid::newGuid().toString());
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{root};
  const int port = freeUdpPort();
  auto sink = std::make_shared<SaveSink>();
  Core::Hosting::ConfigurationBuilder config;
  config.addInMemory({{"Server:Port", std::to_string(port)},
                      {"Web:Enabled", "false"},
                      {"ServerList:Enabled", "false"},
                      {"MasterServerUrl", "http://127.0.0.1:9/"},
                      {"Save:RootPath", (root / "saves").string()},
                      {"Save:AutosaveInterval", "00:00:" + std::string(o.autosaveSeconds < 10 ? "0" : "") +
                                                    std::to_string(o.autosaveSeconds)}});
  ServerCompositionOptions options;
  options.logging.baseDirectory = root;
  options.logging.console = nullptr;
  options.logging.extra = sink;
  options.bindIPv4 = "127.0.0.1";
  options.bindIPv6 = "::1";
  Core::Hosting::ServiceCollection services;
  ServerLogging logging = ConfigureServerServices(services, config.build(), options);
  auto provider = std::make_shared<Core::Hosting::ServiceProvider>(std::move(services));
  auto host = std::make_unique<Core::Hosting::Host>(provider, logging.Root.forContext("Halyard.Hosting"));
  WireServer(*provider);
  host->start();
  auto world = provider->getRequired<RelayWorld>();
  auto& scheduler = world->UpdateLoop().Scheduler();
  const auto onLoop = [&](auto f) { return scheduler.RunSynchronously(60'000, [f](Ecs::CommandBuffer*) { return f(); }); };
  const auto synchronizer = provider->getRequired<Persistence::SaveSynchronizer>();
  if (!waitUntil([&] { return synchronizer->WorldReady(); }, 60s)) {
    std::fprintf(stderr, "world_save_load: the world was not provided\n");
    return 1;
  }

  // The probes go around the autosave system, which the synchroniser added to the root group.
  StepProbe probe;
  onLoop([&] {
    auto& group = world->Store().RootGroup();
    const auto autosave = synchronizer->Autosave();
    group.Remove(autosave);
    group.Add(std::make_shared<ProbeSystem>(probe, true));
    group.Add(autosave);
    group.Add(std::make_shared<ProbeSystem>(probe, false));
    return 0;
  });

  const int serverPort = port;
  const auto tickets = provider->getRequired<ConnectionTicketStore>();
  std::vector<std::unique_ptr<Explorer>> explorers;
  const AreaId area("Vale", false);
  for (int i = 0; i < o.players; ++i) {
    auto e = std::make_unique<Explorer>();
    std::array<std::uint8_t, 16> guid{};
    guid[0] = static_cast<std::uint8_t>(i + 1);
    guid[15] = 0x57;
    Core::ByteWriter request;
    RelayMessages::WriteConnectionRequest(request, {tickets->Issue(Core::Guid(guid)), PlayerIdMode::Auto, PlayerId(0)});
    if (!e->start(serverPort, request.bytes())) return 1;
    explorers.push_back(std::move(e));
  }
  for (auto& e : explorers) {
    if (!waitUntil([&] { return e->connected.load(); }, 20s)) {
      std::fprintf(stderr, "world_save_load: a player was not accepted\n");
      return 1;
    }
    Core::ByteWriter w;
    RelayMessages::WriteRequestArea(w, e->id, area);
    e->send(w);
  }
  for (auto& e : explorers)
    if (!waitUntil([&] { return e->joined.load(); }, 20s)) {
      std::fprintf(stderr, "world_save_load: a player did not join the area\n");
      return 1;
    }

  const auto cellCount = [&] { return onLoop([&] { return world->State().Cells().size(); }); };
  const auto entityCount = [&] { return onLoop([&] { return world->Store().GetEntityStore().Count(); }); };
  std::printf("world_save_load: %d players, %d steps/s each (3 new cells a step), autosave every %d s\n", o.players,
              o.stepsPerSecond, o.autosaveSeconds);
  std::printf("%8s %9s %14s %14s %14s %12s %11s %13s %12s %12s\n", "cells", "entities", "autosave_max", "autosave_cpu",
              "loop_gap_max",
              "busy_steps", "save_ms", "peak_rss_MB", "rss_before", "rss_after");
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / o.stepsPerSecond);
  auto next = Clock::now();
  for (const int milestone : o.cells) {
    std::size_t cells = cellCount();
    std::size_t lastCells = cells;
    auto lastGrowth = Clock::now();
    while (cells < static_cast<std::size_t>(milestone)) {
      for (std::size_t i = 0; i < explorers.size(); ++i) explorers[i]->step(static_cast<int>(i));
      next += period;
      std::this_thread::sleep_until(next);
      if (Clock::now() > next + 1s) next = Clock::now();
      cells = cellCount();
      if (cells != lastCells) {
        lastCells = cells;
        lastGrowth = Clock::now();
      } else if (Clock::now() - lastGrowth > 20s) {
        std::fprintf(stderr, "world_save_load: the world stopped growing at %zu cells\n", cells);
        return 1;
      }
    }
    // One whole autosave while the players stand still: from the end of one to the end of the next.
    const double rssAtMilestone = rssMb().second;
    const int before = sink->saves();
    if (!waitUntil([&] { return sink->saves() > before; }, std::chrono::seconds(o.autosaveSeconds * 4 + 600))) break;
    probe.reset();
    const int first = sink->saves();
    const auto began = Clock::now();
    if (!waitUntil([&] { return sink->saves() > first; }, std::chrono::seconds(o.autosaveSeconds * 4 + 600))) break;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() -
                      o.autosaveSeconds * 1000;
    const auto [peak, now] = rssMb();
    std::printf("%8zu %9lld %11.2f ms %11.2f ms %11.2f ms %12lld %11lld %13.1f %12.1f %12.1f\n", cellCount(),
                static_cast<long long>(entityCount()), ms(probe.maxAutosaveNs.load()),
                ms(probe.maxAutosaveCpuNs.load()), ms(probe.maxGapNs.load()),
                static_cast<long long>(probe.busySteps.load()), static_cast<long long>(std::max<long long>(0, took)),
                peak, rssAtMilestone, now);
    std::fflush(stdout);
  }
  std::printf("last save: %s\n", sink->last().c_str());

  if (o.slowSave) {
    // The shutdown's first write waits forever in the open of its temporary file.
    const fs::path temporary = root / "saves" / "world" / "global.sav.tmp";
    if (::mkfifo(temporary.c_str(), 0600) != 0) std::fprintf(stderr, "world_save_load: cannot make %s\n", temporary.c_str());
  }
  const auto stopping = Clock::now();
  std::string failure;
  host->lifetime().stopApplication();
  host->stop();
  const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count();
  std::printf("shutdown: %lld ms%s", static_cast<long long>(stopMs), o.slowSave ? " (with the save forced past the time-out)" : "");
  // The shutdown save goes in steps paced by the writer: by its end most of it is on disk.
  if (const auto saved = sink->shutdownSaved())
    std::printf(", shutdown save done after %lld ms",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*saved - stopping).count()));
  for (const auto& name : host->stopOverruns()) std::printf(", %s did not stop in time", name.c_str());
  std::printf("\n");
  const auto [peak, now] = rssMb();
  std::printf("peak RSS %.1f MB\n", peak);
  for (const auto& line : sink->errors()) std::printf("  error: %s\n", line.c_str());
  std::fflush(stdout);
  if (!host->stopOverruns().empty()) std::_Exit(0);  // what did not stop still runs
  explorers.clear();
  world.reset();
  host.reset();
  provider.reset();
  logging.FlushAndClose();
  return 0;
}

}  // namespace
}  // namespace Halyard::Relay

int main(int argc, char** argv) { return Halyard::Relay::run(Halyard::Relay::parse(argc, argv)); }
