// Store events: multicast events of value records, raised synchronously inside the change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/store/ecs/entity.hpp"

namespace Halyard::Relay::Ecs {

class EntityStoreBase;
class StructHeap;

enum class ComponentChangedAction : int32_t { Remove = 0, Add = 1, Update = 2 };
enum class ScriptChangedAction : uint8_t { Remove = 0, Add = 1, Replace = 2 };
enum class ChildEntitiesChangedAction : int32_t { Add = 0, Remove = 1 };
const char* ToString(ComponentChangedAction action);
const char* ToString(ScriptChangedAction action);
const char* ToString(ChildEntitiesChangedAction action);

struct EntityCreate {
  Entity entity;
  std::string ToString() const { return "entity: " + std::to_string(entity.Id) + " - event > EntityCreate"; }
};

struct EntityDelete {
  Entity entity;
  std::string ToString() const { return "entity: " + std::to_string(entity.Id) + " - event > EntityDelete"; }
};

struct ComponentChanged {
  EntityStoreBase* store = nullptr;
  StructHeap* oldHeap = nullptr;  // its stash holds the previous value (Update, Remove)
  int32_t Id = 0;
  ComponentChangedAction action = ComponentChangedAction::Add;
  int32_t structIndex = 0;

  // The previous value of an ordinary component; null when there is none.
  template <class T>
  const T* OldComponent() const;
  std::string ToString() const;
};

struct TagsChanged {
  EntityStoreBase* store = nullptr;
  int32_t Id = 0;
  Tags tags;
  Tags oldTags;

  Tags AddedTags() const { return tags.Without(oldTags); }
  Tags RemovedTags() const { return oldTags.Without(tags); }
  std::string ToString() const;
};

struct ChildEntitiesChanged {
  EntityStoreBase* store = nullptr;
  ChildEntitiesChangedAction action = ChildEntitiesChangedAction::Add;
  int32_t parentId = 0;
  int32_t childId = 0;
  int32_t childIndex = 0;
  std::string ToString() const {
    return "entity: " + std::to_string(parentId) + " - event > " + Ecs::ToString(action) + " Child[" +
           std::to_string(childIndex) + "] = " + std::to_string(childId);
  }
};

// Subscribers are called in subscription order; a subscription is removed by its token.
template <class Record>
class StoreEvent {
 public:
  using Handler = std::function<void(const Record&)>;

  int64_t Add(Handler handler) {
    handlers_.emplace_back(next_, std::move(handler));
    return next_++;
  }
  void Remove(int64_t token) {
    for (size_t i = handlers_.size(); i-- > 0;) {
      if (handlers_[i].first == token) {
        handlers_.erase(handlers_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
  bool HasSubscribers() const { return !handlers_.empty(); }
  void Invoke(const Record& record) const {
    // By index: a handler may unsubscribe (itself or others) while the event runs.
    for (size_t i = 0; i < handlers_.size(); ++i) {
      auto handler = handlers_[i].second;
      handler(record);
    }
  }

 private:
  std::vector<std::pair<int64_t, Handler>> handlers_;
  int64_t next_ = 1;
};

}  // namespace Halyard::Relay::Ecs
