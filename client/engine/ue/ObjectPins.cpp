/*
 * Counts pins per object in one table and touches the engine's root-set flag only when a count
 * leaves or returns to zero. Each PinObject therefore needs one matching UnpinObject.
 */
#include "client/engine/ue/ObjectPins.h"

#include <unordered_map>

#include "client/core/Log.h"

namespace Keel::Control {

namespace {
std::unordered_map<RC::Unreal::UObject*, std::int32_t>& PinTable() {
  static std::unordered_map<RC::Unreal::UObject*, std::int32_t> table;
  return table;
}
}  // namespace

void PinObject(RC::Unreal::UObject* object) {
  // A new object starts at 0, so the test below sees its first pin.
  std::int32_t& count = PinTable().try_emplace(object, 0).first->second;
  if (count++ == 0) object->SetRootSet();
}

void UnpinObject(RC::Unreal::UObject* object) {
  if (object == nullptr) {
    Core::Log(Core::kLogWarning,
              "Attempted to unpin a null pointer. This is a no-op, but may indicate a bug in the caller.");
    return;
  }
  auto& table = PinTable();
  auto it = table.find(object);
  if (it == table.end()) {
    Core::Log(Core::kLogError, "Unpin called for an object that is not pinned.");
    return;
  }
  if (it->second == 0) {
    Core::Log(Core::kLogError, "Unpin would underflow the pin counter.");
    return;
  }
  if (--it->second == 0) {
    object->ClearRootSet();
    // Erasing the entry keeps a later object at the same address from inheriting a count.
    table.erase(it);
  }
}

std::int32_t PinCount(const RC::Unreal::UObject* object) {
  auto& table = PinTable();
  // The cast only matches the table's key type; the object is not modified.
  auto it = table.find(const_cast<RC::Unreal::UObject*>(object));
  return it != table.end() ? it->second : 0;
}

}  // namespace Keel::Control
