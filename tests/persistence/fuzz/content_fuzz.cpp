// "content.json" through both load passes into a small game world: any outcome but a crash is
// fine, and a load that fails leaves the store as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native/errors.hpp"
#include "tests/persistence/persistence_world.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Halyard::Relay::Persistence;
  using namespace Halyard::Relay::Persistence::Testing;
  static PersistenceWorld* world = [] {
    auto* w = new PersistenceWorld();
    const auto area = w->areaScope("a", pid(1));
    w->cellScope(area, "c", pid(2));
    w->entity(w->game.ItemValues, std::nullopt, pid(3));
    return w;
  }();
  static const SavePartition partition =
      SavePartition::ForCell({Halyard::Api::Idents::AreaId("a", false), Halyard::Api::Idents::CellId("c", false)});
  const std::int32_t before = world->store.Count();
  try {
    const SaveLoadResult result =
        world->load(std::string_view(reinterpret_cast<const char*>(data), size), partition);
    world->manager.DeleteEntities(result.Created, true);
  } catch (const Halyard::Exception&) {
  }
  if (world->store.Count() != before) std::abort();
  return 0;
}
