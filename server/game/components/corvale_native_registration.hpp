// The game components whose memory the client plug-in mirrors natively, in their fixed order. The
// server never runs this list; it is the shared definition the client's native component check
// reads, so its order is a contract with the plug-in.
#pragma once

#include "server/replication/sync/type_ops_of.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Registry {

// What a native registration is handed: one call per component with its all-zero default value.
class INativeComponentRegistry {
 public:
  virtual ~INativeComponentRegistry() = default;

  template <class T>
  void RegisterComponent(const T& defaultValue) {
    RegisterComponentType(typeOpsOf<T>(), &defaultValue);
  }

 protected:
  virtual void RegisterComponentType(const TypeOps& type, const void* defaultValue) = 0;
};

class CorvaleNativeRegistration final {
 public:
  void Register(INativeComponentRegistry& registry);
};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Registry
