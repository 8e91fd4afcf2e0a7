// Registers every pairing the game makes (an actor running InitializeFeaturePairing) in the
// reference-to-actor registry, so paired actors are known without a discovery pass. Game thread.
#pragma once

#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>

namespace Brig::Unreal {
class FPropertyAccessor;
class UFunctionCaller;
}  // namespace Brig::Unreal
namespace Keel {
class ProcessEventCallbackRegistry;
}
namespace Keel::Corvale {
class KsrUeRegistry;
}

namespace Keel::Hooks {

class PairingInitializationHook {
 public:
  PairingInitializationHook(Corvale::KsrUeRegistry& registry, ProcessEventCallbackRegistry& callbacks,
                            Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions);
  ~PairingInitializationHook() { Stop(); }
  PairingInitializationHook(const PairingInitializationHook&) = delete;
  PairingInitializationHook& operator=(const PairingInitializationHook&) = delete;

  // Registers the post-ProcessEvent callback once.
  void Start();
  void Stop();
  void OnProcessEvent(RC::Unreal::UObject* object, RC::Unreal::UFunction* function);

 private:
  Corvale::KsrUeRegistry& registry_;
  ProcessEventCallbackRegistry& callbacks_;
  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::UFunctionCaller& functions_;
  bool started_ = false;
  std::int32_t callbackId_ = 0;
  bool initializeLooked_ = false;
  std::uint32_t initializeIndex_ = 0;
};

}  // namespace Keel::Hooks
