/*
 * Keeps engine objects in the root set for as long as somebody needs them, by counting pins per
 * object pointer. The first Pin of an object roots it and the matching last Unpin unroots it, so
 * calls must come in pairs; null or unbalanced calls are logged and change nothing.
 */
#include <Unreal/UObject.hpp>

#include "client/core/Log.h"
#include "hly/text.h"
#include "overlay/src/viewport/ObjectPinRegistry.h"

namespace Halyard::Cef::Unreal {

void ObjectPinRegistry::Pin(void* object) {
  if (object == nullptr) {
    Keel::Core::Log(Keel::Core::kLogError, "[Cef] Asked to pin nothing. The caller lost its object.");
    return;
  }
  // A new object starts at 0, so only its first pin goes on to root it; a second pin just raises
  // the count to 2.
  if (counts_[object]++ != 0) return;
  SetRooted(object, true);
  Keel::Core::Log(Keel::Core::kLogDefault, "[Cef] Pinned {} against collection.", NameOf(object));
}

void ObjectPinRegistry::Unpin(void* object) {
  if (object == nullptr) {
    Keel::Core::Log(Keel::Core::kLogError, "[Cef] Asked to unpin nothing. The caller lost its object.");
    return;
  }
  const auto it = counts_.find(object);
  if (it == counts_.end()) {
    Keel::Core::Log(Keel::Core::kLogError, "[Cef] Asked to unpin {}, which was never pinned.", NameOf(object));
    return;
  }
  if (--it->second > 0) return;
  // Entries at zero are removed because Unpin treats a present entry as a pinned object.
  counts_.erase(it);
  SetRooted(object, false);
  Keel::Core::Log(Keel::Core::kLogDefault, "[Cef] Released {}; it can be collected again.", NameOf(object));
}

std::string ObjectPinRegistry::NameOf(void* object) {
  return hly::Utf16ToUtf8(static_cast<RC::Unreal::UObject*>(object)->GetName());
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
