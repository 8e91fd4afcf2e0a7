// The components every world, area, cell and player scope entity holds from its creation on, each
// with its initial value: all zero, except the save layer, which files the scope's entity under
// its own save partition.
#pragma once

#include "server/replication/sync/registries.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {

class CorvaleAreaRegistration final : public IComponentRegistration<IAreaComponentRegistry> {
 public:
  void Register(IAreaComponentRegistry& registry) override;
};

class CorvaleCellRegistration final : public IComponentRegistration<ICellComponentRegistry> {
 public:
  void Register(ICellComponentRegistry& registry) override;
};

class CorvalePlayerRegistration final : public IComponentRegistration<IPlayerComponentRegistry> {
 public:
  void Register(IPlayerComponentRegistry& registry) override;
};

class CorvaleWorldRegistration final : public IComponentRegistration<IWorldComponentRegistry> {
 public:
  void Register(IWorldComponentRegistry& registry) override;
};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
