// The game's part in building a connecting player: its player scope (carrying the player's save
// state), its main character in the server scope, and the initializer that hands every main
// character of the set to the connecting player alive.
#pragma once

#include <cstdint>
#include <string>

#include "server/core/host/hosted_service.hpp"
#include "server/game/defs/network_form_id.hpp"
#include "server/relay/scope_lifecycle_synchronizer.hpp"

namespace Halyard::Relay {

class ServerCorvaleArchetypeRegistration;
struct ServerStateEvents;

// The base form of a fresh main character: the player's own actor record.
inline constexpr std::uint32_t kMainCharacterBaseFormId = 0x0002AF42;

// The core player scope entity, plus the connecting player's save state.
class CorvalePlayerScopeTemplate final : public IPlayerScopeTemplate {
 public:
  CorvalePlayerScopeTemplate(NetworkedEntityManager& entities, ArchetypeId playerArchetype)
      : entities_(&entities), playerArchetype_(playerArchetype) {}
  Ecs::Entity Create(const PlayerConnectContext& context) override;

 private:
  NetworkedEntityManager* entities_;
  ArchetypeId playerArchetype_;
};

// A "MainCharacter" in the server scope, owned by the connecting player.
class CorvaleMainCharacterTemplate final : public IPlayerTemplate {
 public:
  explicit CorvaleMainCharacterTemplate(const ServerCorvaleArchetypeRegistration& archetypes)
      : archetypes_(&archetypes) {}
  void Create(PlayerTemplateBuilder& builder) override;

 private:
  const ServerCorvaleArchetypeRegistration* archetypes_;
};

// Gives each main character the server state hands out (saved or fresh) its player's id and
// revives one saved dead. Runs on the relay loop, where the server state raises the event.
class CorvaleMainCharacterInitializer final : public Core::Hosting::IHostedService {
 public:
  explicit CorvaleMainCharacterInitializer(ServerStateEvents& state) : state_(&state) {}
  ~CorvaleMainCharacterInitializer() override;

  void start(std::stop_token cancel) override;
  void stop(std::stop_token cancel) override;
  std::string name() const override { return "CorvaleMainCharacterInitializer"; }

  static void Init(const Ecs::Entity& entity, const PlayerConnectContext& context);
  // Raises the store's null-entity error for an entity that is not alive.
  static void Revive(const Ecs::Entity& entity);

 private:
  ServerStateEvents* state_;
  std::uint64_t token_ = 0;
};

}  // namespace Halyard::Relay
