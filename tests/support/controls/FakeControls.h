// Test doubles of every control the hooks call: each method counts its calls and answers through a
// settable function (the neutral value when none is set). Set the functions before the hooks run.
#pragma once

#include <atomic>
#include <functional>

#include "client/contracts/ControlContracts.h"

namespace hly::test {

namespace contract = Keel::Control::Contract;
using Keel::Control::UObject;
using namespace Keel::Control;  // the contracts' parameter types

#define HLY_FAKE_METHOD(R, name, params, args)            \
  std::function<R params> On##name;                       \
  std::atomic<int> name##Calls{0};                        \
  R name params override {                                \
    name##Calls.fetch_add(1, std::memory_order_relaxed);  \
    if (On##name) return On##name args;                   \
    return Keel::Control::Neutral<R>();                   \
  }
#define HLY_FAKE_CLASS(Name, METHODS, work)                \
  class Fake##Name final : public contract::Name {         \
   public:                                                 \
    METHODS(HLY_FAKE_METHOD)                               \
  };
HLY_CONTROL_CONTRACTS(HLY_FAKE_CLASS)
#undef HLY_FAKE_CLASS
#undef HLY_FAKE_METHOD

// One double of each control and the set that points at them.
struct FakeControls {
#define HLY_FAKE_MEMBER(Name, METHODS, work) Fake##Name Name;
  HLY_CONTROL_CONTRACTS(HLY_FAKE_MEMBER)
#undef HLY_FAKE_MEMBER
  Keel::Control::ControlSet Set() {
    Keel::Control::ControlSet set;
#define HLY_FAKE_FILL(Name, METHODS, work) set.Name = &Name;
    HLY_CONTROL_CONTRACTS(HLY_FAKE_FILL)
#undef HLY_FAKE_FILL
    return set;
  }
};

}  // namespace hly::test
