// Helpers of the generated-component tests: an in-memory change-tracking store and byte helpers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/replication/component_write_context.hpp"

namespace Halyard::Relay::Testing {

// Companions by (type, entity); entities are "alive" once a companion is added.
class FakeChangeTrackingStore : public IChangeTrackingStore {
 public:
  template <class T>
  T& add(std::int32_t entityId) {
    auto& slot = slots_[{std::type_index(typeid(T)), entityId}];
    slot.assign(sizeof(T), 0);
    alive_.push_back(entityId);
    return *reinterpret_cast<T*>(slot.data());
  }
  int lookups = 0;

 protected:
  void* getChangeComponent(std::type_index type, std::int32_t entityId) override {
    ++lookups;
    auto it = slots_.find({type, entityId});
    if (it == slots_.end()) throw InvalidOperationException("Invalid entity " + std::to_string(entityId));
    return it->second.data();
  }

 private:
  std::map<std::pair<std::type_index, std::int32_t>, std::vector<std::uint8_t>> slots_;
  std::vector<std::int32_t> alive_;
};

inline std::vector<std::uint8_t> bytesOf(const Core::ByteWriter& w) { return {w.data(), w.data() + w.size()}; }

}  // namespace Halyard::Relay::Testing
