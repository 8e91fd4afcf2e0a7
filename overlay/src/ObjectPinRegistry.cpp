/*
 * Keeps engine objects alive by holding them in the root set while someone has them pinned. Pins
 * are counted per object, and the engine is called only when a count leaves or returns to zero.
 */
#include <Unreal/UObject.hpp>

#include "client/core/Log.h"
#include "overlay/src/ViewportInterfaces.h"

namespace Halyard::Cef::Unreal {

void ObjectPinRegistry::Pin(void* object) {
  if (object == nullptr) return;
  // After two pins, one Unpin leaves the object rooted and the second clears it.
  if (counts_[object]++ == 0) SetRooted(object, true);
}

void ObjectPinRegistry::Unpin(void* object) {
  const auto it = counts_.find(object);
  if (it == counts_.end()) {
    Keel::Core::Log(Keel::Core::kLogError, "[Cef] An object that was never pinned was unpinned.");
    return;
  }
  if (--it->second > 0) return;
  counts_.erase(it);
  SetRooted(object, false);
}

std::int32_t ObjectPinRegistry::Count(void* object) const {
  const auto it = counts_.find(object);
  return it != counts_.end() ? it->second : 0;
}

void ObjectPinRegistry::SetRooted(void* object, bool rooted) {
  auto* o = static_cast<RC::Unreal::UObject*>(object);
  if (rooted) {
    o->SetRootSet();
  } else {
    o->ClearRootSet();
  }
}

}  // namespace Halyard::Cef::Unreal
