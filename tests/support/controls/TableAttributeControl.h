// The attribute control's table calls over its double: each table call is answered by one per-id
// call of the double in order, so a sync system's case run through the tables must give what it
// gives one id at a time. Counts the table calls, to show which path ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "client/controls/AttributeControl.h"
#include "tests/support/controls/FakeControls.h"

namespace hly::test {

#define HLY_TABLE_ATTRIBUTES_FORWARD(R, name, params, args) \
  R name params override { return fake.name args; }
class TableAttributeControl final : public contract::CorvaleAttributeControl, public Keel::Control::ActorValueTables {
 public:
  explicit TableAttributeControl(FakeCorvaleAttributeControl& f) : fake(f) {}
  HLY_ATTRIBUTE_CONTROL(HLY_TABLE_ATTRIBUTES_FORWARD)

  void GetFloatModifiedActorValues(UObject* actor, std::span<const std::uint8_t> ids, float* out) override {
    ++tableReads;
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = fake.GetFloatModifiedActorValue(actor, ids[i]);
  }
  void SetAttributeValues(UObject* actor, std::span<const std::uint8_t> ids, const float* values, const bool* present,
                          bool fromApi) override {
    ++tableWrites;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (present[i]) {
        fake.SetAttributeValue(actor, ids[i], values[i], fromApi);
      } else {
        fake.ResetActorValue(actor, ids[i]);
      }
    }
  }
  void SetActorValues(UObject* actor, std::span<const std::uint8_t> ids, const float* values, const float* bases,
                      bool fromApi) override {
    ++tableWrites;
    for (std::size_t i = 0; i < ids.size(); ++i) fake.SetActorValue(actor, ids[i], values[i], bases[i], fromApi);
  }

  FakeCorvaleAttributeControl& fake;
  int tableReads = 0;
  int tableWrites = 0;
};
#undef HLY_TABLE_ATTRIBUTES_FORWARD

}  // namespace hly::test
