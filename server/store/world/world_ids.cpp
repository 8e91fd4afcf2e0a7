/*
 * Builds readable text for the world's id types and turns bare hex digits back into a persistent
 * id, throwing on bad input instead of returning an empty id.
 */
#include "server/store/world/world_ids.hpp"

#include "native/errors.hpp"

namespace Halyard::Api::Idents {

std::string ArchetypeId::ToString() const { return "ArchetypeId[" + std::to_string(Value) + "]"; }

std::string PlayerId::ToString() const {
  if (isServer()) return "PlayerId.Server";
  return "PlayerId[" + std::to_string(value()) + "]";
}

std::string AreaId::ToString() const {
  if (*this == AreaId()) return "AreaId.Invalid";
  return "AreaId[" + Value.ToManaged() + "]";
}

std::string CellId::ToString() const {
  if (*this == CellId()) return "CellId.Invalid";
  return "CellId[" + Value.ToManaged() + "]";
}

// Each half formats itself, so a default area with cell x gives FullCellId[AreaId.Invalid,
// CellId[x]].
std::string FullCellId::ToString() const { return "FullCellId[" + Area.ToString() + ", " + Cell.ToString() + "]"; }

}  // namespace Halyard::Api::Idents

namespace Halyard::Api::ECS::Values {

PersistentId PersistentId::parse(std::string_view digits) {
  // Only the bare digits parse: the PersistentId[...] wrapper that ToString adds is refused.
  if (auto g = Halyard::Core::Guid::tryParseExact(digits, 'N')) return PersistentId(*g);
  throw Halyard::FormatException("A persistent id must be 32 hexadecimal digits.");
}

std::string PersistentId::ToString() const { return "PersistentId[" + Value.toString('N') + "]"; }

}  // namespace Halyard::Api::ECS::Values
