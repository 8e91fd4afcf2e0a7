/*
 * Turns archetype recipes into entities. Registration gives a builder the next id, stores closures
 * made from it and runs the store's filters over it; creation later replays the recipe into a
 * rented batch, applies the caller's changes, creates the entity, runs native initialisers and
 * calls the hook, in that order. An array indexed by entity id remembers the archetype until the
 * deletion event clears it. The two visitors are shared members that carry state during a replay,
 * so each use has to set them up first.
 */
#include "server/store/world/store.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace Halyard::Api::ECS::Worlds {

using Relay::Ecs::ComponentHeap;

namespace {
Core::LogValue idValue(ArchetypeId id) { return Core::LogValue::scalar(id.ToString()); }

std::string callableName(const std::type_info& type) {
  int status = 0;
  // The returned buffer is malloc'ed and belongs to the caller, hence std::free below, which
  // accepts null. When demangling fails the raw type name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}
}  // namespace

// Adds each recorded entry to the batch it is pointed at.
class Store::CreateEntityBatchCallback final : public IArchetypeBuilderCallback {
 public:
  // Borrowed, and set only while an entry's Constructor runs; null between creations.
  CreateEntityBatch* batch = nullptr;

  void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo& type) override {
    const int32_t structIndex = type.StructIndex();
    const auto& schemaType = Relay::Ecs::SchemaTypeUtils::GetComponentType(structIndex);
    // The default value of the type, built once per type and reused.
    auto& slot = defaults_[structIndex];
    // Later creations with the same struct index reuse this object, so its value has to outlive
    // the batch that receives it here.
    if (!slot) slot = schemaType.CreateBatchComponent();
    batch->addValue(structIndex, slot->Value());
  }
  void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo& type, const void* value) override {
    batch->addValue(type.StructIndex(), value);
  }
  void AcceptTag(ArchetypeBuilder&, const TagTypeInfo& tag) override {
    Tags tags;
    tags.Add(tag.tagIndexOf());
    batch->AddTags(tags);
  }
  void AcceptStrideComponent(ArchetypeBuilder&, int32_t structIndex, int32_t byteSize) override {
    batch->Add(structIndex, byteSize);
  }
  void AcceptTags(ArchetypeBuilder&, const Tags& tags) override { batch->AddTags(tags); }

 private:
  std::unordered_map<int32_t, std::unique_ptr<Relay::Ecs::BatchComponent>> defaults_;
};

// Collects the native initialisers of the recorded component types.
class Store::NativeInitCallback final : public IArchetypeBuilderCallback {
 public:
  // In recipe order. The list grows with each replay, so makeEntry clears it before collecting.
  std::vector<void (*)(const Entity&)> inits;

  void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo& type) override {
    if (type.nativeInit) inits.push_back(type.nativeInit);
  }
  void AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type, const void*) override {
    AcceptComponentType(builder, type);
  }
  void AcceptTag(ArchetypeBuilder&, const TagTypeInfo&) override {}
  void AcceptStrideComponent(ArchetypeBuilder&, int32_t, int32_t) override {}
  void AcceptTags(ArchetypeBuilder&, const Tags&) override {}
};

void SavedArchetypeFilter::AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type) {
  // The Contains test also ends the recursion: Add shows the new entry to this filter again, but
  // by then it is already in the builder. With two savable components, the first adds the id
  // component and the second finds it present.
  if (type.savable && !builder.Contains<Components::PersistentIdComponent>()) {
    builder.Add<Components::PersistentIdComponent>();
  }
}

Store::Store(EntityStore& wrapped, Core::Logger logger, const std::vector<IArchetypeRegistration*>& registrations)
    : logger_(std::move(logger)),
      creationVisitor_(std::make_unique<CreateEntityBatchCallback>()),
      nativeInitVisitor_(std::make_unique<NativeInitCallback>()),
      wrapped_(&wrapped) {
  // Put in before the registrations run, so the archetypes they register pass through it too.
  filters_.push_back(std::make_shared<SavedArchetypeFilter>());
  rootGroup_.AddStore(wrapped_);
  for (IArchetypeRegistration* registration : registrations) registration->Register(*this);
  deleteSubscription_ =
      wrapped_->OnEntityDelete().Add([this](const Relay::Ecs::EntityDelete& deleted) { onEntityDeleted(deleted); });
}

// The subscribed lambda captures this, so it must go before the store does. The wrapped store is
// not owned and has to be still alive here.
Store::~Store() { wrapped_->OnEntityDelete().Remove(deleteSubscription_); }

void Store::checkOwnerThread() const {
  // The acquire load pairs with the release store in SetOwnerThread: a thread that sees itself as
  // owner also sees what the thread handing over wrote before.
  if (ownerThread_.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    throw InvalidOperationException("Store can only be accessed from the thread it was created on.");
  }
}

ArchetypeId Store::RegisterArchetype(const std::string& name, std::shared_ptr<ArchetypeBuilder> builder) {
  if (name.empty()) throw ArgumentException("An archetype name must not be empty.", "name");
  auto existing = names_.find(name);
  if (existing != names_.end()) {
    throw InvalidOperationException("Archetype name '" + name + "' is already registered as " +
                                    existing->second.ToString() + ".");
  }
  // The name checks come first so that a refused name uses up no id, and the name is recorded only
  // once registration has succeeded.
  const ArchetypeId id = RegisterArchetypeCore(std::move(builder));
  names_.emplace(name, id);
  ids_.emplace(id, name);
  logger_.debug("Named archetype {ArchetypeId} '{Name}'", idValue(id), name);
  return id;
}

ArchetypeId Store::RegisterArchetypeCore(std::shared_ptr<ArchetypeBuilder> builder) {
  if (!builder) throw ArgumentNullException("builder");
  // Ids are 8 bits wide: a 257th archetype would take id 0 again and replace the first one.
  if (nextId_ >= kMaxArchetypes) {
    throw InvalidOperationException("A store holds at most 256 archetypes (ids 0 to 255); the archetype " +
                                    builder->ToString() + " cannot be registered.");
  }
  // With nextId_ at 255 the archetype gets id 255 and the counter becomes 256, which the check
  // above refuses next time. The counter is wider than the id so that it can hold this full state.
  const ArchetypeId id(static_cast<uint8_t>(nextId_++));
  ArchetypeEntry entry = makeEntry(builder);
  for (const auto& filter : filters_) builder->RegisterFilter(filter);
  // second is true only for a new id, so entryOrder_ lists an id once.
  if (entries_.insert_or_assign(id, std::move(entry)).second) entryOrder_.push_back(id);
  // Logged after the filters ran, so the text includes what they added.
  logger_.debug("Registering archetype {ArchetypeId} {Builder}", idValue(id), Core::LogValue::scalar(builder->ToString()));
  return id;
}

// Builds the closures for one recipe. Constructor shares the builder and replays it at each call,
// while PostCreateInit keeps its own copy of the initialiser list, because the collecting visitor
// is cleared and refilled for the next archetype.
Store::ArchetypeEntry Store::makeEntry(const std::shared_ptr<ArchetypeBuilder>& builder) {
  ArchetypeEntry entry;
  entry.Builder = builder;
  entry.Constructor = [this, builder](CreateEntityBatch& batch) {
    // The entries are read at each creation: later additions of filters and modifiers count.
    struct Clear {
      CreateEntityBatchCallback* visitor;
      // Runs on exceptions too, such as the one Accept throws when the recipe changes under it, so
      // the visitor keeps no pointer to a finished batch.
      ~Clear() { visitor->batch = nullptr; }
    } clear{creationVisitor_.get()};
    creationVisitor_->batch = &batch;
    builder->Accept(*creationVisitor_);
  };
  nativeInitVisitor_->inits.clear();
  builder->Accept(*nativeInitVisitor_);
  if (!nativeInitVisitor_->inits.empty()) {
    entry.PostCreateInit = [inits = nativeInitVisitor_->inits](const Entity& entity) {
      for (auto* init : inits) init(entity);
    };
  }
  return entry;
}

// Common lookup for the calls that need a registered archetype: an unknown id throws instead of
// yielding an empty entry.
const Store::ArchetypeEntry& Store::entryOf(ArchetypeId id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    throw ArgumentException("Archetype with ID " + id.ToString() + " is not registered.", "id");
  }
  return it->second;
}

void Store::ModifyArchetype(ArchetypeId id, const std::function<void(ArchetypeBuilder&)>& modifier) {
  const ArchetypeEntry& current = entryOf(id);
  const std::shared_ptr<ArchetypeBuilder> builder = current.Builder;
  logger_.debug("Modifying archetype {ArchetypeId} {Target}:{Method}", idValue(id),
                Core::LogValue::scalar(builder->ToString()), Core::LogValue::scalar(callableName(modifier.target_type())));
  // The modifier works on the live builder, so its additions pass through the registered filters.
  // If it throws, the old entry stays in place, but what it had already added remains in the
  // recipe.
  modifier(*builder);
  // Rebuilt so that the native initialisers of newly added components are collected.
  entries_[id] = makeEntry(builder);
}

void Store::RegisterFilter(std::shared_ptr<IArchetypeBuilderCallback> filter) {
  if (!filter) throw ArgumentNullException("filter");
  filters_.push_back(filter);
  // Walks the ids in registration order, which the unordered map does not keep.
  for (const ArchetypeId id : entryOrder_) entries_.at(id).Builder->RegisterFilter(filter);
}

Entity Store::CreateEntity(ArchetypeId id, const std::function<void(EntityBuilder&)>& configure, bool createdLocally) {
  checkOwnerThread();
  // Looked up before renting, so an unknown id fails without taking a batch.
  const ArchetypeEntry& entry = entryOf(id);
  CreateEntityBatch& batch = wrapped_->rentBatch();
  // The recipe goes in before configure runs, which is what lets the caller override its initial
  // values.
  entry.Constructor(batch);
  if (configure) {
    EntityBuilder builder(batch);
    configure(builder);
  }
  const Entity entity = batch.CreateEntity();
  if (archetypeOfEntity_.size() <= static_cast<size_t>(entity.Id)) {
    // At least doubles, to keep growth rare, but always reaches the id: with 100 slots, id 100
    // gives 200 slots and id 500 gives 501. New slots hold -1, meaning no archetype.
    archetypeOfEntity_.resize(std::max(archetypeOfEntity_.size() * 2, static_cast<size_t>(entity.Id) + 1), -1);
  }
  archetypeOfEntity_[static_cast<size_t>(entity.Id)] = id.Value;
  // Initialisers work on the component stored in the entity, so the entity must exist first. The
  // hook comes last and finds it initialised, with its archetype already recorded.
  if (entry.PostCreateInit) entry.PostCreateInit(entity);
  if (EntityCreatedHook) EntityCreatedHook(id, RawEntity{entity.Id, entity.Revision, 0}, createdLocally);
  return entity;
}

// Read from the shared builder at each call, so a modifier that calls Unreplicated takes effect at
// once.
bool Store::IsReplicated(ArchetypeId id) const { return entryOf(id).Builder->IsReplicated; }

Tags Store::ArchetypeTags(ArchetypeId id) const {
  // Read from the recipe each time, as creation does: later filters and modifiers count.
  struct Collect final : IArchetypeBuilderCallback {
    Tags tags;
    void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo&) override {}
    void AcceptComponentType(ArchetypeBuilder&, const ComponentTypeInfo&, const void*) override {}
    void AcceptTag(ArchetypeBuilder&, const TagTypeInfo& tag) override { tags.Add(tag.tagIndexOf()); }
    void AcceptStrideComponent(ArchetypeBuilder&, int32_t, int32_t) override {}
    void AcceptTags(ArchetypeBuilder&, const Tags& added) override { tags.Add(added); }
  } collect;
  entryOf(id).Builder->Accept(collect);
  return collect.tags;
}

bool Store::TryGetArchetypeId(const std::string& name, ArchetypeId& id) const {
  auto it = names_.find(name);
  // On failure id is left as the caller passed it.
  if (it == names_.end()) return false;
  id = it->second;
  return true;
}

bool Store::TryGetArchetypeName(ArchetypeId id, std::string& name) const {
  // Archetypes registered directly through RegisterArchetypeCore have no name, so false does not
  // mean the id is unknown.
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  name = it->second;
  return true;
}

bool Store::TryGetArchetypeOf(int32_t entityId, ArchetypeId& id) const {
  if (entityId <= 0 || static_cast<size_t>(entityId) >= archetypeOfEntity_.size()) return false;
  // Slots are 16 bits wide so that -1 fits beside the ids 0 to 255.
  const int16_t value = archetypeOfEntity_[static_cast<size_t>(entityId)];
  if (value < 0) return false;
  id = ArchetypeId(static_cast<uint8_t>(value));
  return true;
}

void Store::onEntityDeleted(const Relay::Ecs::EntityDelete& deleted) {
  const auto index = static_cast<size_t>(deleted.entity.Id);
  // Cleared so that a later entity with the same id is not credited with this archetype. Ids past
  // the end were never recorded here. The hook below runs afterwards, so TryGetArchetypeOf already
  // returns false inside it.
  if (index < archetypeOfEntity_.size()) archetypeOfEntity_[index] = -1;
  checkOwnerThread();
  if (EntityDeletedHook) EntityDeletedHook(deleted);
}

}  // namespace Halyard::Api::ECS::Worlds
