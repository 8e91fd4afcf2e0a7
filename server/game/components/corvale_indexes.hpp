// The value index of the indexed game components (a player's main character is found by its
// player) is the store's generic one. Include this header wherever the game's components are
// registered.
#pragma once

#include "server/game/components_ii.hpp"
#include "server/store/ecs/value_index.hpp"
