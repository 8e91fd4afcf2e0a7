// Pins keep engine objects in the root set while native code holds raw pointers to them: one
// process-wide count per object. Game thread only.
#pragma once

#include <Unreal/UObject.hpp>

#include <cstdint>

namespace Keel::Control {

// The first pin puts the object into the root set. Never called with null.
void PinObject(RC::Unreal::UObject* object);
// The last unpin takes it out and forgets it; misuse is logged and changes nothing.
void UnpinObject(RC::Unreal::UObject* object);
// The object's pin count (0 when not pinned).
std::int32_t PinCount(const RC::Unreal::UObject* object);

class PinnedObject {
 public:
  PinnedObject() = default;
  explicit PinnedObject(RC::Unreal::UObject* object) : object_(object) {
    if (object_ != nullptr) PinObject(object_);
  }
  PinnedObject(PinnedObject&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  PinnedObject& operator=(PinnedObject&& other) noexcept {
    if (this != &other) {
      Release();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  PinnedObject(const PinnedObject&) = delete;
  PinnedObject& operator=(const PinnedObject&) = delete;
  ~PinnedObject() { Release(); }

  void Release() noexcept {
    if (object_ != nullptr) UnpinObject(object_);  // an exception here ends the process
    object_ = nullptr;
  }
  RC::Unreal::UObject* Get() const { return object_; }

 private:
  RC::Unreal::UObject* object_ = nullptr;
};

}  // namespace Keel::Control
