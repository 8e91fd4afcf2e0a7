// Makes a pawn drink a potion or eat an ingredient in the older engine: a consumption that happened
// on another client arrives on the game thread and is performed by a one-shot KSR job.
#pragma once

#include <cstdint>

#include "client/contracts/ControlContracts.h"

namespace Brig::Unreal {
class FPropertyAccessor;
}
namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

// Numbered like the shared consume kinds; other values do nothing.
enum class ConsumableKind : std::uint32_t { Drink = 0, Eat = 1 };

class ConsumableControl final : public Contract::ConsumableControl {
 public:
  ConsumableControl(Brig::Unreal::FPropertyAccessor& properties, Core::KsrThreadGate& gate);

  // Game thread.
  void Consume(UObject* pawn, std::uint32_t formId, bool ingredient) override {
    Consume(pawn, formId, ingredient ? ConsumableKind::Eat : ConsumableKind::Drink);
  }
  void Consume(UObject* pawn, std::uint32_t formId, ConsumableKind kind);
  // KSR thread.
  static void KsrConsume(std::uint32_t refId, std::uint32_t formId, ConsumableKind kind);

 private:
  Brig::Unreal::FPropertyAccessor& properties_;
  Core::KsrThreadGate& gate_;
};

}  // namespace Keel::Control
