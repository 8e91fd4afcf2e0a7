// The save layer among the savable component types: registered after the game's savable types, so
// that every saved entity carries the partition it is filed under and the save system has its job.
#pragma once

#include "server/replication/sync/registries.hpp"

namespace Halyard::Relay {

class SaveLayerSavableRegistration final : public IComponentRegistration<SavableComponentRegistry> {
 public:
  void Register(SavableComponentRegistry& registry) override;
};

}  // namespace Halyard::Relay
