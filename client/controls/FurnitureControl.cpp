#include "client/controls/FurnitureControl.h"

#include "client/controls/ItemStacks.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"

namespace Keel::Control {

namespace {
const Game::GameFn<void(void*, std::int32_t, bool)> kSetMarkerInUse{Game::Offsets::FurnitureSetMarkerInUse};
}  // namespace

void FurnitureControl::SetMarkerInUse(UObject* furniture, std::int32_t marker, bool inUse) {
  if (furniture == nullptr) return;
  const std::optional<std::uint32_t> refId = registry_.FindByActor(furniture);
  if (!refId) return;
  // The job carries copies only: the actor may be gone by the time it runs.
  gate_.RunOrEnqueue([id = *refId, marker, inUse] {
    if (void* reference = Game::ReferenceById(id); reference != nullptr) kSetMarkerInUse(reference, marker, inUse);
  });
}

}  // namespace Keel::Control
