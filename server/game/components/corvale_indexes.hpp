// Value indexes of the indexed game components: a player's main character is found by its player.
// Include this header wherever the game's components are registered.
#pragma once

#include "server/game/components_ii.hpp"
#include "server/replication/sync/value_index.hpp"

HLY_VALUE_INDEX(Halyard::Relay::Common::Corvale::ECS::Components::MainCharacterComponent, Halyard::Api::Idents::PlayerId)
