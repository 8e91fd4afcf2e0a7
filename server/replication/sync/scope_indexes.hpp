// The value indexes of the generated scope components (a scope entity is found by its area, cell or
// player) are the store's generic ones; include this header wherever the scope components are
// registered in a schema.
#pragma once

#include "server/replication/scope_components.hpp"
#include "server/store/ecs/value_index.hpp"
