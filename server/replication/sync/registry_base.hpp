// Component registries: built from their registrations in the constructor, then sealed. Visitors
// see every registered type once, in registration order, through its TypeOps record; mod
// components, which have no C++ type, reach them by full name instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/replication/sync/type_ops.hpp"

namespace Halyard::Relay {

class ComponentRegistryBase;

class IComponentVisitor {
 public:
  virtual ~IComponentVisitor() = default;
  // defaultValue points at a T (the value given at registration).
  virtual void AcceptComponent(ComponentRegistryBase& registry, const TypeOps& type, const void* defaultValue) = 0;
  virtual void AcceptModComponent(ComponentRegistryBase& registry, const std::string& typeFullName,
                                  const Ecs::ModComponentInfo& info) = 0;
};

// One registration of a registry family; the registry calls Register(itself) in its constructor.
template <class TRegistry>
class IComponentRegistration {
 public:
  virtual ~IComponentRegistration() = default;
  virtual void Register(TRegistry& registry) = 0;
};

class ComponentRegistryBase {
 public:
  ComponentRegistryBase(const ComponentRegistryBase&) = delete;
  ComponentRegistryBase& operator=(const ComponentRegistryBase&) = delete;
  virtual ~ComponentRegistryBase() = default;

  // The type-erased form of RegisterComponentImpl<T>.
  ComponentRegistryBase& RegisterComponentImpl(const TypeOps& type, std::shared_ptr<const void> defaultValue);
  // The run-time type path: a null instance registers the type's default value.
  ComponentRegistryBase& RegisterComponentType(const TypeOps& type, std::shared_ptr<const void> instance = nullptr);
  ComponentRegistryBase& RegisterModComponentImpl(const Ecs::ModComponentInfo& info, const std::string& typeFullName);
  // Sees every registration, past (replayed at once, in order) and future.
  ComponentRegistryBase& RegisterFilter(std::shared_ptr<IComponentVisitor> visitor);
  void Accept(IComponentVisitor& visitor);

  const std::vector<const TypeOps*>& Types() const noexcept { return types_; }
  bool Sealed() const noexcept { return sealed_; }
  const std::string& SelfName() const noexcept { return selfName_; }

 protected:
  explicit ComponentRegistryBase(std::string selfName) : selfName_(std::move(selfName)) {}
  template <class TSelf>
  void build(TSelf& self, const std::vector<IComponentRegistration<TSelf>*>& registrations) {
    for (auto* registration : registrations) registration->Register(self);
    sealed_ = true;
  }
  void refuseWhenSealed(std::string_view name) const;

 private:
  struct Entry {
    const TypeOps* type = nullptr;  // null: a mod component
    std::shared_ptr<const void> defaultValue;
    std::string modName;
    Ecs::ModComponentInfo modInfo;
  };
  void replay(const Entry& entry, IComponentVisitor& visitor);
  void addEntry(Entry entry);

  std::string selfName_;
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<IComponentVisitor>> filters_;
  std::vector<const TypeOps*> types_;
  std::unordered_set<Ecs::TypeId> typeSet_;
  std::unordered_set<std::string> modNames_;
  bool sealed_ = false;
};

// Registries that number their types: 0 to 254 in registration order.
class IdComponentRegistryBase : public ComponentRegistryBase {
 public:
  std::uint8_t NextId() const noexcept { return nextId_; }

 protected:
  using ComponentRegistryBase::ComponentRegistryBase;
  void TakeId();

 private:
  std::uint8_t nextId_ = 0;
};

// Visitor helper: only compiled types matter (mod components are ignored).
class ComponentTypeVisitor : public IComponentVisitor {
 public:
  void AcceptModComponent(ComponentRegistryBase&, const std::string&, const Ecs::ModComponentInfo&) override {}
};

}  // namespace Halyard::Relay
