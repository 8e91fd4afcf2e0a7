// The pins that keep engine objects the overlay holds raw pointers to in the root set.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Halyard::Cef::Unreal {

// Engine objects the overlay holds raw pointers to stay in the root set while pinned. Counted per
// object; game thread only.
class ObjectPinRegistry {
 public:
  virtual ~ObjectPinRegistry() = default;
  virtual void Pin(void* object);
  virtual void Unpin(void* object);
  std::int32_t Count(void* object) const;

 protected:
  // The root-set change itself (the first pin and the last unpin), and the name the lines give.
  virtual void SetRooted(void* object, bool rooted);
  virtual std::string NameOf(void* object);

 private:
  std::unordered_map<void*, std::int32_t> counts_;
};

}  // namespace Halyard::Cef::Unreal
