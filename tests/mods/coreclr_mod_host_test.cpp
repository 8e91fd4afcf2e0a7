// The mod host in the program's composition on the real .NET runtime, with the scriptable C# test
// plug-in host: the records it got, the declared components' ids, the player-shape extension, and
// declarations that stop the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "server/mods/runtime/coreclr_runtime_proxy.hpp"
#include "server/replication/relay_message_code.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/replication/sync/type_ops_of.hpp"
#include "server/replication/var_int.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "tests/mods/mod_server_fixture.hpp"
#include "tests/mods/mod_udp_clients.hpp"
#include "tests/support/beside_program.hpp"

namespace Halyard::Relay::Server::Mods::Testing {
namespace {

using ::testing::HasSubstr;
using Halyard::Relay::Ecs::RawEntity;
namespace Mp = Halyard::Api::Multiplayer::Interop;
using Runtime::ParamDesc;
using Runtime::TypeDesc;

// This folder serves twice: Clr loads the test host from it, and options() hands it to the server
// as the mod base directory. Both must mean the same assembly, or the scenario would be set in a
// copy the server doesn't use.
const std::string kHostDir = (hly::test::besideProgram(HLY_MOD_FIXTURES) / "PluginHost/release").string();

// Passed by value to CopyRecordedManaged, so the field order must match the managed RecordOut. The
// buffers belong to the caller and have to stay alive until the call returns.
struct RecordOut {
  std::uint8_t* Aot;
  std::uint8_t* Host;
  std::int32_t* Results;
};

// The process's one runtime and proxy, and the test host's scenario entry points.
struct Clr {
  // The body runs after the members below are built, so the proxy is ready here. Methods are
  // looked up first and then loaded; the fixture invokes them without loading them itself.
  Clr() {
    const auto assembly = proxy->GetAssemblyFromFile(kHostDir + "/Halyard.Relay.Server.PluginHost.dll",
                                                     kHostDir + "/Halyard.Relay.Server.PluginHost.pdb", false);
    proxy->LoadAssembly(assembly, false);
    // Parameter types are identified by assembly name, so RecordOut needs the full name of the
    // assembly just registered.
    const std::string name = *proxy->Assembly(assembly).Name.Given.FullName;
    const auto type = proxy->LoadType(assembly, std::string("Halyard.Relay.Server.PluginHost"), "ModHost", false, {});
    const ParamDesc int32{Runtime::ParamModDesc::None,
                          TypeDesc::Named(std::string(Runtime::kCoreLibraryFullName), "System", "Int32", true)};
    const ParamDesc out{Runtime::ParamModDesc::None,
                        TypeDesc::Named(name, std::string("Halyard.Relay.Server.PluginHost"), "RecordOut", true)};
    setScenario = proxy->GetMethod(type, "SetScenarioManaged", true, {}, {int32}, ParamDesc{});
    setPending = proxy->GetMethod(type, "SetPendingManaged", true, {}, {int32}, ParamDesc{});
    copy = proxy->GetMethod(type, "CopyRecordedManaged", true, {}, {out}, ParamDesc{});
    proxy->LoadMethod(setScenario);
    proxy->LoadMethod(copy);
    proxy->LoadMethod(setPending);
  }
  // Declaration order is construction order: the host needs the logger, the factory needs both,
  // and the proxy comes from the factory.
  Core::Logger logger;
  Runtime::CoreClrHost host{logger};
  Runtime::CoreClrRuntimeProxyFactory factory{host, logger};
  std::shared_ptr<Runtime::CoreClrRuntimeProxy> proxy = factory.CreateCoreClrProxy();
  Runtime::MethodProxyHandle setScenario, copy, setPending;
};
Clr& clr() {
  static Clr* c = new Clr();  // the runtime is never torn down
  return *c;
}

struct ClrHost : ::testing::Test {
  ModServer server;
  // The sizes are counted in 8-byte slots: 280 bytes are 35 slots and 344 bytes are 43. They must
  // equal what the managed host copies, because RecordOut carries no lengths.
  std::array<std::uint8_t, 280> aot{};
  std::array<std::uint8_t, 344> host{};
  std::array<std::int32_t, 8> results{};

  ServerCompositionOptions options(int scenario) {
    // The scenario has to be set before compose, since the host may act on it there: scenario 2
    // already fails in compose, scenario 3 not until start.
    clr().proxy->InvokeStaticMethod(clr().setScenario, std::int32_t{scenario});
    ServerCompositionOptions o;
    o.modBaseDirectory = kHostDir;
    std::shared_ptr<Runtime::IRuntimeProxy> proxy = clr().proxy;
    // The server receives the proxy that Clr already holds rather than creating another runtime.
    // The pointer is captured as the interface type so the lambda returns what the option expects.
    o.modRuntime = [proxy] { return proxy; };
    return o;
  }
  void fetch() {
    // This takes a snapshot. The counters in results don't move by themselves, so a test that
    // waits for them must fetch again.
    clr().proxy->InvokeStaticMethod(clr().copy, RecordOut{aot.data(), host.data(), results.data()});
  }
  ~ClrHost() override {
    // The server stops first so that log lines written during shutdown, such as the save message,
    // are there when the log is verified.
    server.stop();
    server.logCheck.verify(*server.sink);
  }
};

TEST_F(ClrHost, StartsWithTheRecordsTheHostExpectsAndNumbersItsComponents) {
  ASSERT_TRUE(server.compose(options(1))) << server.error;
  ASSERT_TRUE(server.start()) << server.error;
  fetch();
  // The array is sized for the larger record and reused for both. After the first copy only words
  // 0 to 34 hold data.
  std::uint64_t words[43];
  std::memcpy(words, aot.data(), 280);
  // Slots 0 to 31 must arrive as zero and the last three must be filled, which fixes where the
  // pointers start: 32 * 8 = byte 256.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(words[i], 0u) << "AotInitParams slot " << i;
  for (int i = 32; i < 35; ++i) EXPECT_NE(words[i], 0u) << "AotInitParams slot " << i;
  std::memcpy(words, host.data(), 344);
  for (int i = 0; i < 43; ++i) EXPECT_NE(words[i], 0u) << "HostInitParams slot " << i;

  auto registry = server.provider->getRequired<UnifiedComponentRegistry>();
  EXPECT_EQ(results[7], -1) << "a declaration has no id yet";
  EXPECT_EQ(results[0], -1) << "early name lookups answer -1";
  EXPECT_EQ(results[1], registry->GetId("Alpha"));
  EXPECT_EQ(results[6], registry->GetId("Zeta"));
  // Two kinds of id are in play. The results above hold registry ids, while these are the
  // networked ids; the replication test finds the latter as one byte in its messages.
  auto& networked = server.world->NetworkedComponents();
  EXPECT_EQ(networked.lookup("Alpha").Id.Value, 56);
  EXPECT_EQ(networked.lookup("Zeta").Id.Value, 57);
  EXPECT_THROW(networked.lookup("Plain"), KeyNotFoundException);

  // A new entity of the player archetype carries Zeta in a heap of the managed host.
  auto* functions = server.initializer->Functions();
  // A player-shape entity of no player: the shutdown save has no player file for it.
  server.logCheck.expect("entities are saved nowhere: \"MissingPlayerOwner x1\"");
  const RawEntity player = functions->CreateLocalEntity(server.world->CoreArchetype(WellKnownArchetype::Player).Value);
  ASSERT_NE(player.Id, 0);
  Mp::ComponentSlot slot{};
  // The slot is filled through a captured reference, so onLoop has to finish the lambda before
  // slot.Heap is read.
  server.onLoop([&] {
    functions->GetComponentSlot(player, 1, registry->GetId("Zeta"), &slot);
    return 0;
  });
  EXPECT_NE(slot.Heap, nullptr);
  // The hooks and the tick reach the managed host; fetched after the player entity's heap exists.
  fetch();
  // Polls for at most 200 * 10 ms, about two seconds, and leaves early at the second tick. After a
  // timeout the checks below fail instead of the test hanging.
  for (int i = 0; i < 200 && results[2] < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fetch();
  }
  EXPECT_GE(results[2], 2) << "ticks";
  EXPECT_GE(results[3], 1) << "post-create";
  EXPECT_GE(results[5], 1) << "heaps";
}

TEST_F(ClrHost, DuplicateAndLateDeclarationsStopTheStart) {
  // Scenario 2 is refused while composing. The same fixture is then stopped and composed again for
  // scenario 3, which composes and is refused in start.
  EXPECT_FALSE(server.compose(options(2)));
  EXPECT_THAT(server.error, HasSubstr("Mod component 'Alpha' is already registered"));
  server.stop();
  ASSERT_TRUE(server.compose(options(3))) << server.error;
  server.expectStartFailure();
  EXPECT_FALSE(server.start());
  EXPECT_THAT(server.error, HasSubstr("Mod component 'Late' was declared after mod loading finished."));
  // Registered after the failed start but before the fixture's destructor verifies the log, which
  // is where it counts.
  server.logCheck.expect("Late");
}

TEST_F(ClrHost, AManagedComponentOnThePlayerShapeReplicatesToOurClients) {
  using namespace std::chrono_literals;
  using Relay::Testing::Client;
  ASSERT_TRUE(server.compose(options(4))) << server.error;
  ASSERT_TRUE(server.start()) << server.error;
  std::vector<std::unique_ptr<Client>> clients;
  // The references stay valid when the second client is added, because the vector holds
  // unique_ptrs and growing it doesn't move the clients.
  Client& a = ConnectClient(server, clients, 1);
  Client& b = ConnectClient(server, clients, 2);
  const std::uint8_t zeta = server.world->NetworkedComponents().lookup("Zeta").Id.Value;
  // Each player's entity carries Zeta (the player shape was extended); wait until both exist.
  static std::vector<MetadataComponent> metas;
  const auto zetaEntities = [&] {
    // Cleared first so that the returned size counts the entities of this query, not those of
    // earlier polls.
    metas.clear();
    server.onLoop([&] {
      auto registry = server.provider->getRequired<UnifiedComponentRegistry>();
      // The callback's component array follows this order: comps[0] is the metadata because its id
      // is listed first.
      std::int32_t ids[2] = {registry->GetId(typeOpsOf<MetadataComponent>().fullName), registry->GetId("Zeta")};
      // The callback is a lambda without captures so that it can be passed as a plain function
      // pointer; that is why metas is static. Rows are appended, so a result split over several
      // calls still adds up.
      server.initializer->Functions()->Query(ids, 2, [](RawEntity*, Mp::ChunkComponent* comps, std::int32_t, std::int32_t count) {
        for (std::int32_t r = 0; r < count; ++r) {
          MetadataComponent meta;
          // Row r starts r * Stride bytes after the first; with a stride of 24, row 2 is at byte
          // 48. memcpy avoids relying on the alignment of the column.
          std::memcpy(&meta, static_cast<std::uint8_t*>(comps[0].Pointer) + r * comps[0].Stride, sizeof meta);
          metas.push_back(meta);
        }
      });
      return 0;
    });
    return metas.size();
  };
  for (int i = 0; i < 250 && zetaEntities() < 2; ++i) std::this_thread::sleep_for(20ms);
  // Set after both entities exist, so that one change reaches both rows. On the wire 0x2211 is
  // little-endian, which gives the 0x11, 0x22 expected at the end of the message.
  clr().proxy->InvokeStaticMethod(clr().setPending, std::int32_t{0x2211});
  const auto kDelta = static_cast<std::uint8_t>(RelayMessageCode::EcsDelta);
  const auto zetaDeltas = [&](Client& c) {
    std::vector<Relay::Testing::Bytes> out;
    // Byte 0 is the message code, bytes 1 to 4 the tick and byte 5 the component id. The size test
    // keeps d[5] in range and drops shorter deltas.
    for (auto& d : c.withCode(kDelta))
      if (d.size() > 5 && d[5] == zeta) out.push_back(d);
    return out;
  };
  for (int i = 0; i < 250 && (zetaDeltas(a).empty() || zetaDeltas(b).empty()); ++i) std::this_thread::sleep_for(20ms);
  fetch();
  EXPECT_EQ(results[4], 2) << "the tick changed each player's row once";

  // Runs the query again to refresh metas and demands exactly two rows, so that "not owned by this
  // client" below names a single entity.
  ASSERT_EQ(zetaEntities(), 2u);
  // Each client hears of the other player's entity, never of its own.
  for (Client* c : {&a, &b}) {
    const auto other = std::find_if(metas.begin(), metas.end(), [&](const MetadataComponent& m) { return m.Owner != c->id; });
    ASSERT_NE(other, metas.end());
    Core::ByteWriter entry;
    // The entity is written as its creator and then its id, both of variable length, so the
    // message size depends on their values.
    PutVarUShort(entry, other->NetId.Creator.value());
    PutVarUInt(entry, other->NetId.Id);
    // The four zeros hold the place of the tick, which is overwritten below.
    Relay::Testing::Bytes expected{kDelta, 0, 0, 0, 0, zeta};
    expected.insert(expected.end(), entry.bytes().begin(), entry.bytes().end());
    expected.insert(expected.end(), {0x11, 0x22});
    const auto got = zetaDeltas(*c);
    ASSERT_EQ(got.size(), 1u) << "client " << c->id.value();
    // The tick can't be predicted, so it is taken from the received message; the other bytes are
    // still compared. The size check above ensures got[0] exists.
    std::copy(got[0].begin() + 1, got[0].begin() + 5, expected.begin() + 1);  // the tick
    EXPECT_EQ(got[0], expected) << "client " << c->id.value();
  }
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods::Testing
