// Mod component deltas and snapshots applied from arbitrary bytes, with the host's read functions
// reporting arbitrary counts: no read may leave the message, whatever the host claims.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "server/mods/host/mod_component_replication.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_jobs.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/snapshot_apply_filter.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/world/archetype_builder.hpp"
#include "server/store/world/store.hpp"

namespace {

using namespace Halyard;
using namespace Halyard::Relay;

// The counts the host reports, taken from the front of the input.
const std::uint8_t* gCounts = nullptr;
std::size_t gCountsLeft = 0;
std::int32_t nextCount(std::int32_t size) {
  if (gCountsLeft == 0) return size > 0 ? 1 : 0;
  const auto raw = static_cast<std::int8_t>(*gCounts++);
  --gCountsLeft;
  return raw == -128 ? size + 1 : raw;  // -128: one past what was offered
}

std::int32_t readSnapshot(void*, std::int32_t, std::uint8_t* buffer, std::int32_t size) {
  if (size > 0) (void)buffer[size - 1];  // the offered bytes are readable
  return nextCount(size);
}
std::int32_t readDelta(void*, std::int32_t, std::uint8_t* buffer, std::int32_t size, std::uint8_t, std::int32_t,
                       std::uint32_t, std::uint32_t, std::uint8_t) {
  if (size > 0) (void)buffer[size - 1];
  return nextCount(size);
}
std::int32_t writeNothing(void*, std::int32_t, std::uint8_t*, std::int32_t) { return 0; }
// One shared column of 2-byte rows; the fuzzer only needs the heap to exist.
std::int32_t gRows = 0;
std::int32_t getCount() { return gRows; }
void resize(std::int32_t capacity, std::int32_t) { gRows = capacity; }
void move(std::int32_t, std::int32_t) {}
void copyTo(std::int32_t, std::intptr_t, std::int32_t) {}
void setDefault(std::int32_t) {}
void clearRange(std::int32_t, std::int32_t) {}
void allocHeap(std::int32_t capacity, std::uint64_t* block) {
  gRows = capacity;
  block[0] = 1;
  block[1] = 0;
  block[2] = reinterpret_cast<std::uint64_t>(&getCount);
  block[3] = reinterpret_cast<std::uint64_t>(&resize);
  block[4] = reinterpret_cast<std::uint64_t>(&move);
  block[5] = reinterpret_cast<std::uint64_t>(&copyTo);
  block[6] = reinterpret_cast<std::uint64_t>(&setDefault);
  block[7] = reinterpret_cast<std::uint64_t>(&clearRange);
}

// The schema must exist before any entity store does, so it is made by the first member.
struct Schema {
  Schema() {
    Ecs::TypeRegistrar registrar;
    ReplicationSchema::RegisterCoreTypes(registrar);
    Ecs::ModComponentInfo info;
    info.words[0] = 2;
    info.words[1] = reinterpret_cast<std::uint64_t>(&allocHeap);
    registrar.RegisterModComponent("Fuzz", info);
    Ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  }
};

struct World {
  World() {
    store.SetOwnerThread(std::this_thread::get_id());
    auto builder = std::make_shared<Api::ECS::Worlds::ArchetypeBuilder>();
    builder->Add<MetadataComponent>();
    builder->Add(1, 2);
    archetype = store.RegisterArchetype("Fuzz:Thing", builder);
    for (int i = 0; i < 4; ++i) entities.CreateNetworkedEntity(archetype);
    Server::Mods::Host::ModReplicationEntry entry;
    entry.name = "Fuzz";
    entry.structIndex = 1;
    entry.readSnapshot = &readSnapshot;
    entry.readDelta = &readDelta;
    entry.writeSnapshot = &writeNothing;
    entry.writeDelta = &writeNothing;
    delta = Server::Mods::Host::MakeApplyModComponentDeltaJob(entities, entry, {});
    snapshot = Server::Mods::Host::MakeApplyModComponentSnapshotJob(entities, entry, {});
  }
  Schema schema;
  Ecs::EntityStore entityStore;
  Api::ECS::Worlds::Store store{entityStore, {}};
  ServerPlayerIdProvider playerIds;
  NetworkedEntityManager entities{store, playerIds, {}};
  ArchetypeId archetype;
  std::unique_ptr<IDeltaReadJob> delta;
  std::unique_ptr<ISnapshotReadJob> snapshot;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 2) return 0;
  const std::size_t counts = std::min<std::size_t>(data[0] & 0x1f, size - 2);
  const bool isSnapshot = (data[1] & 1) != 0;
  gCounts = data + 2;
  gCountsLeft = counts;
  // The message in a buffer of its own size, so a read past it is caught.
  std::vector<std::uint8_t> message(data + 2 + counts, data + size);
  Core::ByteReader reader(message.data(), message.size());
  try {
    if (isSnapshot) {
      world.snapshot->Execute(reader);
    } else {
      world.delta->Execute(reader);
    }
  } catch (const Halyard::Exception&) {
  }
  return 0;
}
