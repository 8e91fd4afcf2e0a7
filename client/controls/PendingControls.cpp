/*
 * Generates a placeholder class for each contract in HLY_CONTROL_CONTRACTS, whose methods report
 * their pending row and return a neutral value. The same list is expanded three times, to define
 * the classes, to hold one object of each in Impl, and to point set_ at those objects.
 */
#include "client/controls/ControlContracts.h"

#include "client/core/Pending.h"

namespace Keel::Control {

const char* ActorTypeName(ActorTypeId type) {
  // The order must follow the enum's values: 3 gives "Furniture", while 7 and above fall through
  // to "Unknown".
  static constexpr const char* kNames[] = {"None", "MainCharacter", "DroppedItem", "Furniture", "Npc", "Container", "Flora"};
  const auto index = static_cast<std::size_t>(type);
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

namespace PendingDetail {

// params and args arrive with their own parentheses, so "Ignore args" expands to the form
// Ignore(a, b).
#define HLY_PENDING_METHOD(R, name, params, args) \
  R name params override {                        \
    Ignore args;                                  \
    Core::ReachPending(kRow);                     \
    return Neutral<R>();                          \
  }
#define HLY_PENDING_CLASS(Name, METHODS, work)                                       \
  class Pending##Name final : public Contract::Name {                                \
   public:                                                                           \
    METHODS(HLY_PENDING_METHOD)                                                      \
                                                                                     \
   private:                                                                          \
    static inline const Core::PendingRow& kRow = HLY_PENDING(work, #Name " (called by the hooks)"); \
  };
HLY_CONTROL_CONTRACTS(HLY_PENDING_CLASS)
#undef HLY_PENDING_CLASS
#undef HLY_PENDING_METHOD

}  // namespace PendingDetail

struct PendingControls::Impl {
#define HLY_PENDING_MEMBER(Name, METHODS, work) PendingDetail::Pending##Name Name;
  HLY_CONTROL_CONTRACTS(HLY_PENDING_MEMBER)
#undef HLY_PENDING_MEMBER
};

PendingControls::PendingControls() : impl_(new Impl) {
#define HLY_PENDING_FILL(Name, METHODS, work) set_.Name = &impl_->Name;
  HLY_CONTROL_CONTRACTS(HLY_PENDING_FILL)
#undef HLY_PENDING_FILL
}

// Deleted here, where Impl is a complete type, so its members are destroyed; the pointers in set_
// lead into it and end with it.
PendingControls::~PendingControls() { delete impl_; }

}  // namespace Keel::Control
