// A form id plus the network id of the entity that carries a form created at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "server/game/defs/form_id.hpp"
#include "server/replication/network_id.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Values {

using Halyard::Relay::NetworkId;

struct NetworkFormId {
  Corvale::FormId FormId;
  // Empty (creator 0, id 0) for a form of the game's data files.
  NetworkId FormEntityNetId;

  constexpr NetworkFormId() noexcept = default;
  constexpr NetworkFormId(Corvale::FormId formId, NetworkId formEntityNetId = {}) noexcept
      : FormId(formId), FormEntityNetId(formEntityNetId) {}

  // Form id 4 bytes little-endian, then the network id's wire form.
  void Serialize(Core::ByteWriter& writer) const;
  void Deserialize(Core::ByteReader& reader);
  // Only the form id, as a bare unsigned number: network ids do not outlive a run, so reading
  // leaves FormEntityNetId as it was.
  void WriteSave(Core::JsonWriter& writer) const { FormId.WriteSave(writer); }
  void ReadSave(const Core::JsonElement& value) { FormId.ReadSave(value); }

  // "NetworkFormId[<network id text>]" for a run-time form, else "NetworkFormId[<8 hex digits>]".
  std::string ToString() const;

  constexpr bool Equals(const NetworkFormId& other) const noexcept {
    return FormId == other.FormId && FormEntityNetId == other.FormEntityNetId;
  }
  // Not stable across runs; never stored.
  std::uint32_t GetHashCode() const noexcept {
    return (static_cast<std::uint32_t>(FormId.GetHashCode()) * 397u) ^ FormEntityNetId.GetHashCode();
  }
  friend constexpr bool operator==(const NetworkFormId& a, const NetworkFormId& b) noexcept { return a.Equals(b); }
};

static_assert(sizeof(NetworkFormId) == 12 && alignof(NetworkFormId) == 4);
static_assert(offsetof(NetworkFormId, FormId) == 0 && offsetof(NetworkFormId, FormEntityNetId) == 4);
static_assert(std::is_trivially_copyable_v<NetworkFormId>);

}  // namespace Halyard::Relay::Common::Corvale::ECS::Values

template <>
struct std::hash<Halyard::Relay::Common::Corvale::ECS::Values::NetworkFormId> {
  std::size_t operator()(const Halyard::Relay::Common::Corvale::ECS::Values::NetworkFormId& v) const noexcept {
    return v.GetHashCode();
  }
};
