// The store's hook into value indexes of indexed (and link) component types. Component operations
// call Add/Update/Remove with the component's raw value; deletion calls RemoveEntityFromIndex for
// every index bit in the node's `references`.
#pragma once

#include <cstdint>
#include <string>

namespace Halyard::Relay::Ecs {

class Archetype;
class StructHeap;

class AbstractComponentIndex {
 public:
  virtual ~AbstractComponentIndex() = default;
  virtual int32_t Count() const = 0;
  virtual void RemoveEntityFromIndex(int32_t id, Archetype& archetype, int32_t compIndex) = 0;
  // Raises what RemoveEntityFromIndex would raise, changing nothing: a deletion checks every index
  // of the entity before it changes any.
  virtual void CheckEntityInIndex(int32_t id, Archetype& archetype, int32_t compIndex) = 0;
  // The first entity whose stored value is not listed where the index keeps it (a value written in
  // place, behind the index's back), as "entity <id>"; empty while the index matches the store.
  virtual std::string FindStaleEntry() const = 0;
  // The entity gained the component with this value.
  virtual void Add(int32_t id, const void* component) = 0;
  // The entity's value changed; the heap's stash holds the old value.
  virtual void Update(int32_t id, const void* component, StructHeap& heap) = 0;
  // The entity loses the component; the heap's stash holds the removed value.
  virtual void Remove(int32_t id, StructHeap& heap) = 0;
  // A link target is being deleted: drop the links other entities hold to it.
  virtual void RemoveIncomingLinks(int32_t /*targetId*/) {}
  // Gives back room its tables kept past what they hold (after a crowd's entries went); the bytes
  // released. At a quiet moment: no view of the index may be held.
  virtual size_t ReleaseUnusedMemory() { return 0; }
  virtual std::string ToString() const = 0;
};

}  // namespace Halyard::Relay::Ecs
