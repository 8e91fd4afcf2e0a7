/*
 * Separates publishing from lookups by swapping whole maps that are not changed once stored.
 * Publish builds a fresh map and stores it atomically in snapshot_; Find and FindOwner load the
 * current one and hold a reference while reading, so a swap in between cannot free it.
 */
#include "client/ecs/NetworkIdRegistry.h"

#include <cmath>

namespace Hly::ECS::Registry {

// Starts with an empty map, so a lookup before the first Publish has something to dereference.
NativeNetworkIdRegistry::NativeNetworkIdRegistry() : snapshot_(std::make_shared<const Map>()) {}

void NativeNetworkIdRegistry::Publish(void* context, const PublishedRecord* records, std::int32_t count) noexcept {
  auto* self = static_cast<NativeNetworkIdRegistry*>(context);
  if (self == nullptr) return;
  try {
    auto map = std::make_shared<Map>();
    if (count > 0 && records != nullptr) {
      map->reserve(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) {
        const PublishedRecord& r = records[i];
        // A key that occurs twice keeps its last record.
        if (r.Key == 0) continue;
        (*map)[reinterpret_cast<const void*>(static_cast<std::uintptr_t>(r.Key))] = Entry{r.Id, r.Creator, r.Owner};
      }
    }
    // Stored only once complete, so readers see the old mapping or the new one, not a mix.
    self->snapshot_.store(std::shared_ptr<const Map>(std::move(map)));
  } catch (...) {
    // Out of memory while building: the previous mapping stays; nothing may reach the managed caller.
  }
}

void NativeNetworkIdRegistry::GetNativeBinding(NativeBinding& out) noexcept {
  // A raw pointer: the registry must outlive the binding's use.
  out.Context = this;
  out.Publish = &NativeNetworkIdRegistry::Publish;
}

bool NativeNetworkIdRegistry::Find(const void* actor, NetworkId* out) const {
  if (actor == nullptr) return false;
  const std::shared_ptr<const Map> map = snapshot_.load();
  const auto it = map->find(actor);
  if (it == map->end()) return false;
  if (out != nullptr) {
    out->Id = it->second.Id;
    out->Creator = it->second.Creator;
  }
  return true;
}

bool NativeNetworkIdRegistry::FindOwner(const void* actor, std::uint16_t* out) const {
  if (actor == nullptr) return false;
  const std::shared_ptr<const Map> map = snapshot_.load();
  const auto it = map->find(actor);
  if (it == map->end()) return false;
  if (out != nullptr) *out = it->second.Owner;
  return true;
}

}  // namespace Hly::ECS::Registry
