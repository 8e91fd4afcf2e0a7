// Marks one furniture marker of a piece of furniture in use or free in the older engine while a
// remote pawn sits or sleeps on it. The engine write runs on the KSR thread.
#pragma once

#include <cstdint>

#include "client/contracts/ControlContracts.h"

namespace Keel::Core {
class KsrThreadGate;
}
namespace Keel::Corvale {
class KsrUeRegistry;
}

namespace Keel::Control {

class FurnitureControl final : public Contract::FurnitureControl {
 public:
  FurnitureControl(Core::KsrThreadGate& gate, Corvale::KsrUeRegistry& registry) : gate_(gate), registry_(registry) {}

  void SetMarkerInUse(UObject* furniture, std::int32_t marker, bool inUse) override;

 private:
  Core::KsrThreadGate& gate_;
  Corvale::KsrUeRegistry& registry_;
};

}  // namespace Keel::Control
