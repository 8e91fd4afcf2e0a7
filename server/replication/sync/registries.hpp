// The concrete registries. RegisterComponent<T> needs typeOpsOf<T>'s definition: registrations
// include server/replication/sync/type_ops_of.hpp.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/replication/sync/registry_base.hpp"

namespace Halyard::Relay {

class NetworkedComponentRegistry;
using INetworkedComponentRegistry = NetworkedComponentRegistry;
using INetworkedComponentRegistration = IComponentRegistration<NetworkedComponentRegistry>;

// Networked component types and their one-byte ids; enforces the delivery rules of replication.
class NetworkedComponentRegistry : public IdComponentRegistryBase {
 public:
  struct Registered {
    DeliveryMethod Delivery;
    NetworkedComponentId Id;
  };

  NetworkedComponentRegistry(Core::Logger logger, const std::vector<INetworkedComponentRegistration*>& registrations);

  template <class T>
  NetworkedComponentRegistry& RegisterComponent(DeliveryMethod delivery) {
    registerNetworked(typeOpsOf<T>(), delivery);
    return *this;
  }
  NetworkedComponentRegistry& RegisterModComponent(const std::string& typeFullName, DeliveryMethod delivery,
                                                   const Ecs::ModComponentInfo& info);

  template <class T>
  NetworkedComponentId GetNetworkedComponentId() const {
    return lookup(typeOpsOf<T>().fullName).Id;
  }
  template <class T>
  DeliveryMethod GetNetworkedComponentDeliveryMethod() const {
    return lookup(typeOpsOf<T>().fullName).Delivery;
  }
  // By full name, compiled and mod components alike; KeyNotFoundException when unknown.
  const Registered& lookup(std::string_view fullName) const;
  // The compiled type registered under an id; null for mod components and unused ids.
  const TypeOps* TypeById(NetworkedComponentId id) const noexcept { return byId_[id.Value]; }

  static void RequireDeltaSafe(DeliveryMethod delivery, std::string_view name);
  static void RequireInternedSafe(const TypeOps& type, DeliveryMethod delivery);

 private:
  void registerNetworked(const TypeOps& type, DeliveryMethod delivery);

  Core::Logger logger_;
  std::unordered_map<std::string, Registered> byName_;
  const TypeOps* byId_[256] = {};
};

// The four scope-archetype registries: any component, with its default value.
//
// Initial values are kept byte for byte, padding included: entities take them as raw bytes and
// mods read component memory directly, so no byte may be left over from whatever the storage held
// before. A copy constructor need not write padding, hence the storage is zeroed first and a
// trivially copyable value (every component the store holds as raw bytes) is copied bytewise; any
// other type is copy-constructed, which guarantees only its members.
template <class TSelf>
class ArchetypeComponentRegistryBase : public ComponentRegistryBase {
 public:
  // T with its default value; padding all zero.
  template <class T>
  TSelf& RegisterComponent() {
    RegisterComponentImpl(typeOpsOf<T>(), initialValue<T>(nullptr));
    return static_cast<TSelf&>(*this);
  }
  template <class T>
  TSelf& RegisterComponent(const T& defaultValue) {
    RegisterComponentImpl(typeOpsOf<T>(), initialValue<T>(&defaultValue));
    return static_cast<TSelf&>(*this);
  }

 protected:
  using ComponentRegistryBase::ComponentRegistryBase;

 private:
  template <class T>
  static std::shared_ptr<const void> initialValue(const T* source) {
    // Zeroed storage with T's alignment; the deleter runs T's destructor.
    auto* raw = static_cast<T*>(::operator new(sizeof(T), std::align_val_t(alignof(T))));
    std::memset(static_cast<void*>(raw), 0, sizeof(T));
    T* value = nullptr;
    try {
      if (source == nullptr) {
        value = ::new (static_cast<void*>(raw)) T();
      } else if constexpr (std::is_trivially_copyable_v<T>) {
        std::memcpy(static_cast<void*>(raw), static_cast<const void*>(source), sizeof(T));
        value = std::launder(raw);
      } else {
        value = ::new (static_cast<void*>(raw)) T(*source);
      }
    } catch (...) {
      ::operator delete(raw, std::align_val_t(alignof(T)));
      throw;
    }
    return std::shared_ptr<const void>(value, [](const void* p) {
      T* typed = static_cast<T*>(const_cast<void*>(p));
      typed->~T();
      ::operator delete(typed, std::align_val_t(alignof(T)));
    });
  }
};

#define HLY_ARCHETYPE_REGISTRY(Name, Interface)                                                   \
  class Name;                                                                                     \
  using Interface = Name;                                                                         \
  class Name : public ArchetypeComponentRegistryBase<Name> {                                      \
   public:                                                                                        \
    explicit Name(const std::vector<IComponentRegistration<Name>*>& registrations = {})          \
        : ArchetypeComponentRegistryBase<Name>(#Interface) {                                      \
      build(*this, registrations);                                                                \
    }                                                                                             \
  };
HLY_ARCHETYPE_REGISTRY(WorldComponentRegistry, IWorldComponentRegistry)
HLY_ARCHETYPE_REGISTRY(AreaComponentRegistry, IAreaComponentRegistry)
HLY_ARCHETYPE_REGISTRY(PlayerComponentRegistry, IPlayerComponentRegistry)
HLY_ARCHETYPE_REGISTRY(CellComponentRegistry, ICellComponentRegistry)
#undef HLY_ARCHETYPE_REGISTRY

// Savable component types (their save jobs are made by visiting this registry).
class SavableComponentRegistry : public ArchetypeComponentRegistryBase<SavableComponentRegistry> {
 public:
  explicit SavableComponentRegistry(
      const std::vector<IComponentRegistration<SavableComponentRegistry>*>& registrations = {})
      : ArchetypeComponentRegistryBase<SavableComponentRegistry>("ISavableComponentRegistry") {
    build(*this, registrations);
  }
};

// Every component type of the entity-store schema, with the value-index lookups of indexed ones.
class AllComponentRegistry : public ArchetypeComponentRegistryBase<AllComponentRegistry> {
 public:
  explicit AllComponentRegistry(const std::vector<IComponentRegistration<AllComponentRegistry>*>& registrations = {})
      : ArchetypeComponentRegistryBase<AllComponentRegistry>("AllComponentRegistry") {
    build(*this, registrations);
  }
  // Registers T and files its indexed lookup (a later filing replaces an earlier one).
  template <class T>
  AllComponentRegistry& RegisterIndexedComponent() {
    RegisterComponent<T>();
    lookups_[typeOpsOf<T>().type] = &typeOpsOf<T>();
    return *this;
  }
  // The type whose lookup was filed for `type`; null when none was.
  const TypeOps* IndexedLookup(Ecs::TypeId type) const {
    auto it = lookups_.find(type);
    return it == lookups_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<Ecs::TypeId, const TypeOps*> lookups_;
};

// Adds each networked type's ChangeComponent companion to the all-component registry (a filter,
// so types registered before and after it are covered alike).
class ChangeComponentRegistration final : public IComponentRegistration<AllComponentRegistry> {
 public:
  explicit ChangeComponentRegistration(bool changeTrackingEnabled) : enabled_(changeTrackingEnabled) {}
  void Register(AllComponentRegistry& registry) override;

  class Filter final : public ComponentTypeVisitor {
   public:
    void AcceptComponent(ComponentRegistryBase& registry, const TypeOps& type, const void*) override {
      if (type.changeComponent) registry.RegisterComponentType(*type.changeComponent);
    }
  };

 private:
  bool enabled_;
};

}  // namespace Halyard::Relay
