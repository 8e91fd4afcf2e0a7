/*
 * Attaches script objects to entities and keeps one entry per entity that has any, in a dense
 * array with a map from entity id to entry index. Adding and removing go through StoreExtension,
 * which sets or clears the script's back reference, keeps array and map in step, and then raises
 * the event. Entity deletion drops the whole entry without an event. EntityScriptUtils checks that
 * the handle is alive before it reaches the extension.
 */
#include "server/store/ecs/entity_scripts.hpp"

namespace Halyard::Relay::Ecs {

std::string EntityScripts::ToString() const {
  if (!scripts) return "unused";
  std::string text = "id: " + std::to_string(id) + "  [";
  for (const auto& script : *scripts) {
    text += "*" + (script->GetScriptType() ? script->GetScriptType()->name : std::string("?")) + ", ";
  }
  // Cuts the trailing ", ". For an empty list the same cut would take away the opening bracket,
  // hence the test.
  if (!scripts->empty()) text.resize(text.size() - 2);
  return text + "]";
}

const std::vector<std::shared_ptr<Script>>& EntityScripts::empty() {
  static const std::vector<std::shared_ptr<Script>> none;
  return none;
}

// Entry 0 is reserved from the start, so that EntryIndexOf can return 0 for an entity without
// scripts.
StoreExtension::StoreExtension(EntityStore&) : entityScripts_(1) {}

void StoreExtension::attach(Script& script, const Entity& entity, const ScriptType& type) {
  script.entity_ = entity;
  script.scriptType_ = &type;
}

void StoreExtension::detach(Script& script) { script.entity_ = Entity(); }

int32_t StoreExtension::EntryIndexOf(int32_t id) const {
  auto it = entityScriptMap_.find(id);
  return it == entityScriptMap_.end() ? 0 : it->second;
}

std::shared_ptr<Script> StoreExtension::AddScript(const Entity& entity, std::shared_ptr<Script> script,
                                                  const ScriptType& type) {
  if (!script) throw ArgumentNullException("script");
  attach(*script, entity, type);
  ScriptChangedAction action = ScriptChangedAction::Replace;
  std::shared_ptr<Script> displaced;
  auto it = entityScriptMap_.find(entity.Id);
  if (it == entityScriptMap_.end()) {
    const int32_t index = entityScriptCount_++;
    entityScriptMap_.emplace(entity.Id, index);
    // The array doubles from its initial length of 1: entry 1 grows it to 2, entry 2 to 4, entry 4
    // to 8.
    if (static_cast<size_t>(index) >= entityScripts_.size()) {
      entityScripts_.resize(std::max<size_t>(1, entityScripts_.size() * 2));
    }
    entityScripts_[static_cast<size_t>(index)] = {std::vector<std::shared_ptr<Script>>{script}, entity.Id};
    action = ScriptChangedAction::Add;
  } else {
    auto& list = *entityScripts_[static_cast<size_t>(it->second)].scripts;
    bool replaced = false;
    for (auto& slot : list) {
      // Types are compared by address, and the first match is replaced in its place, which keeps
      // the list at one script per type and its order unchanged.
      if (slot->GetScriptType() == &type) {
        displaced = std::move(slot);
        detach(*displaced);
        slot = script;
        replaced = true;
        break;
      }
    }
    if (!replaced) list.push_back(script);
  }
  if (onScriptAdded_.HasSubscribers()) {
    // The event carries raw pointers; the local shared pointers keep both scripts alive while the
    // handlers run.
    onScriptAdded_.Invoke(ScriptChanged{entity, action, script.get(), displaced.get(), &type});
  }
  return displaced;
}

// entryIndex must be the entry of this very entity. Returns null when it holds no script of the
// type. The array stays dense by filling a freed entry with the last one, so entry order can
// change.
std::shared_ptr<Script> StoreExtension::RemoveScript(const Entity& entity, const ScriptType& type,
                                                     int32_t entryIndex) {
  EntityScripts& entry = entityScripts_[static_cast<size_t>(entryIndex)];
  if (!entry.scripts) return nullptr;
  auto& list = *entry.scripts;
  size_t at = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->GetScriptType() == &type) {
      at = i;
      break;
    }
  }
  if (at == list.size()) return nullptr;
  std::shared_ptr<Script> removed = list[at];
  detach(*removed);
  if (list.size() == 1) {
    const int32_t last = --entityScriptCount_;
    if (last < 1) throw InvalidOperationException("invariant: entityScriptCount > 0");
    // With entries 1 to 3 in use, removing entry 1 moves entry 3 into its place, points that
    // entity's map slot at 1, and clears entry 3.
    if (last != entryIndex) {
      entityScripts_[static_cast<size_t>(entryIndex)] = std::move(entityScripts_[static_cast<size_t>(last)]);
      entityScriptMap_[entityScripts_[static_cast<size_t>(entryIndex)].id] = entryIndex;
    }
    entityScripts_[static_cast<size_t>(last)] = EntityScripts{};
    entityScriptMap_.erase(entity.Id);
  } else {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (onScriptRemoved_.HasSubscribers()) {
    onScriptRemoved_.Invoke(ScriptChanged{entity, ScriptChangedAction::Remove, nullptr, removed.get(), &type});
  }
  return removed;
}

void StoreExtension::RemoveEntityScriptIfAny(int32_t id) {
  auto it = entityScriptMap_.find(id);
  if (it == entityScriptMap_.end()) return;
  entityScriptMap_.erase(it);
  RemoveEntityScript(id);
}

// Finds the entry by scanning and leaves the id's own map slot to the caller;
// RemoveEntityScriptIfAny erases it first. Later entries shift down by one, so their order is
// kept: removing 2 of 4 turns 3 into 2 and 4 into 3.
void StoreExtension::RemoveEntityScript(int32_t id) {
  for (int32_t i = 1; i < entityScriptCount_; ++i) {
    if (entityScripts_[static_cast<size_t>(i)].id != id) continue;
    for (const auto& script : *entityScripts_[static_cast<size_t>(i)].scripts) detach(*script);
    for (int32_t j = i + 1; j < entityScriptCount_; ++j) {
      entityScripts_[static_cast<size_t>(j - 1)] = std::move(entityScripts_[static_cast<size_t>(j)]);
      entityScriptMap_[entityScripts_[static_cast<size_t>(j - 1)].id] = j - 1;
    }
    --entityScriptCount_;
    // A moved-from optional still counts as holding a list, so the vacated entry is reset
    // explicitly to read as unused.
    entityScripts_[static_cast<size_t>(entityScriptCount_)] = EntityScripts{};
    return;
  }
}

namespace detail {
const ScriptType& scriptTypeOf(TypeId type, std::string_view fullName) {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  auto it = schema.scriptTypeByType.find(type);
  if (it == schema.scriptTypeByType.end()) {
    throw InvalidOperationException("Script type not found: " + std::string(fullName));
  }
  return *it->second;
}
}  // namespace detail

void EntityScriptUtils::requireAlive(const Entity& entity) {
  if (entity.IsNull()) throw EntityStore::EntityNullException(entity.Id);
}

EntityScripts EntityScriptUtils::GetScripts(const Entity& entity) {
  requireAlive(entity);
  const StoreExtension& extension = entity.Store()->Extension();
  const int32_t entry = extension.EntryIndexOf(entity.Id);
  // The result is a copy, so a caller can add or remove scripts while iterating it. An entity
  // without scripts gets a present but empty list, which prints as "[]" and not as "unused".
  return entry == 0 ? EntityScripts{std::vector<std::shared_ptr<Script>>{}, entity.Id} : extension.Entry(entry);
}

}  // namespace Halyard::Relay::Ecs
