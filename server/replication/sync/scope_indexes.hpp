// Value indexes of the generated scope components: a scope entity is found by its area, cell or
// player. Include this header wherever the scope components are registered in a schema.
#pragma once

#include "server/replication/scope_components.hpp"
#include "server/replication/sync/value_index.hpp"

HLY_VALUE_INDEX(Halyard::Relay::PlayerScopeComponent, Halyard::Api::Idents::PlayerId)
HLY_VALUE_INDEX(Halyard::Relay::AreaScopeComponent, Halyard::Api::Idents::AreaId)
HLY_VALUE_INDEX(Halyard::Relay::CellScopeComponent, Halyard::Api::Idents::FullCellId)
