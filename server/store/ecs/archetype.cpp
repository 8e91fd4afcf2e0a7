#include "server/store/ecs/archetype.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>

#include "server/store/ecs/column_memory.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Ecs {

namespace {
std::string setNames(const ComponentTypes& componentTypes, const Tags& tags) {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  std::string text;
  componentTypes.ForEach([&](int index) {
    if (!text.empty()) text += ", ";
    text += schema.components[index]->name;
  });
  tags.ForEach([&](int index) {
    if (!text.empty()) text += ", ";
    text += "#" + schema.tags[index]->tagName;
  });
  return text;
}
}  // namespace

ArchetypeKey::ArchetypeKey(Archetype* archetype)
    : archetype(archetype), componentTypes(archetype->componentTypes), tags(archetype->tags) {
  CalculateHashCode();
}

void ArchetypeKey::SetWith(const Archetype& source, int32_t structIndex) {
  componentTypes = source.componentTypes;
  componentTypes.Add(structIndex);
  tags = source.tags;
  CalculateHashCode();
}

void ArchetypeKey::SetWithout(const Archetype& source, int32_t structIndex) {
  componentTypes = source.componentTypes;
  componentTypes.Remove(structIndex);
  tags = source.tags;
  CalculateHashCode();
}

std::string ArchetypeKey::ToString() const { return "Key: [" + setNames(componentTypes, tags) + "]"; }

std::unique_ptr<Archetype> Archetype::CreateWithComponentTypes(EntityStoreBase& store, int32_t archIndex,
                                                               const ComponentTypes& componentTypes,
                                                               const Tags& tags) {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  static_assert(sizeof(Archetype) % alignof(ArchetypeEdge) == 0 && std::is_trivially_destructible_v<ArchetypeEdge>);
  const auto edges = static_cast<size_t>(schema.maxStructIndex);
  std::unique_ptr<Archetype> archetype(new (EdgeCount{edges}) Archetype());
  std::uninitialized_value_construct_n(&archetype->EdgeSlot(0), edges);
  Archetype& a = *archetype;
  store.AddArchetypeCapacity(kMinCapacity);
  a.store = &store;
  a.archIndex = archIndex;
  a.capacity = kMinCapacity;
  a.shrinkThreshold = -1;
  a.entityIds.Resize(kMinCapacity);
  if (componentTypes.IsEmpty()) {
    a.heapMap = EntitySchemaHolder::DefaultHeapMap();
  } else {
    a.ownHeapMap_.assign(static_cast<size_t>(schema.maxStructIndex), nullptr);
    const int32_t nameIndex = StructInfo<EntityName>::Index();
    componentTypes.ForEach([&](int structIndex) {
      const ComponentType& type = *schema.components[static_cast<size_t>(schema.CheckStructIndex({}, structIndex))];
      auto heap = type.CreateHeap(kMinCapacity);
      a.ownHeapMap_[static_cast<size_t>(structIndex)] = heap.get();
      if (structIndex == nameIndex) a.nameHeap = static_cast<ComponentHeap*>(heap.get());
      if (type.dispose) a.disposeHeaps.push_back(static_cast<ComponentHeap*>(heap.get()));
      auto* plain = heap->external ? nullptr : static_cast<ComponentHeap*>(heap.get());
      if (plain && plain->Plain()) {
        a.plainColumns_.push_back({plain, static_cast<uint32_t>(plain->RowSize())});
      } else {
        a.otherColumns_.push_back(heap.get());
      }
      a.structHeaps.push_back(std::move(heap));
    });
    a.heapMap = a.ownHeapMap_.data();
  }
  a.componentCount = static_cast<int32_t>(a.structHeaps.size());
  a.componentTypes = componentTypes;
  a.tags = tags;
  a.key = ArchetypeKey(&a);
  return archetype;
}

Archetype::~Archetype() = default;

IdColumn::~IdColumn() { columnFree(ids_); }

void IdColumn::Resize(int32_t length) {
  ids_ = static_cast<int32_t*>(columnRealloc(ids_, sizeof(int32_t) * static_cast<size_t>(length)));
}

MovePlan& Archetype::PlanTo(Archetype& target) {
  for (const auto& plan : plans_) {
    if (plan->target == &target) return *plan;
  }
  // Archetypes pair heaps by struct index, so a shared plain column is plain on both sides.
  auto plainOf = [](StructHeap* heap) -> ComponentHeap* {
    auto* column = heap && !heap->external ? static_cast<ComponentHeap*>(heap) : nullptr;
    return column && column->Plain() ? column : nullptr;
  };
  using Heaps = std::pair<ComponentHeap*, ComponentHeap*>;
  std::vector<Heaps> shared, leaving, zeroed;
  std::vector<MovePlan::Step> steps;
  for (const auto& sourceHeap : structHeaps) {
    ComponentHeap* from = plainOf(sourceHeap.get());
    if (!from) continue;
    if (auto* to = static_cast<ComponentHeap*>(target.heapMap[sourceHeap->structIndex])) {
      shared.emplace_back(from, to);
    } else {
      leaving.emplace_back(from, nullptr);
    }
  }
  for (const auto& targetHeap : target.structHeaps) {
    StructHeap* sourceHeap = heapMap[targetHeap->structIndex];
    if (ComponentHeap* to = plainOf(targetHeap.get())) {
      if (!sourceHeap) zeroed.emplace_back(nullptr, to);
    } else {
      steps.push_back({sourceHeap, targetHeap.get()});
    }
  }
  auto plan = MovePlan::Create(shared.size() + leaving.size() + zeroed.size());
  plan->target = &target;
  plan->steps = std::move(steps);
  plan->shared = static_cast<uint32_t>(shared.size());
  plan->leaving = static_cast<uint32_t>(leaving.size());
  plan->zeroed = static_cast<uint32_t>(zeroed.size());
  plan->heaps = std::move(shared);
  plan->heaps.insert(plan->heaps.end(), leaving.begin(), leaving.end());
  plan->heaps.insert(plan->heaps.end(), zeroed.begin(), zeroed.end());
  const MovePlan::Column* columns = plan->Columns();
  for (size_t i = 0; i < plan->heaps.size(); ++i) {
    const ComponentHeap* either = plan->heaps[i].first ? plan->heaps[i].first : plan->heaps[i].second;
    plan->Columns()[i] = {nullptr, nullptr, static_cast<uint32_t>(either->RowSize())};
  }
  plan->Refresh();
  plan->sharedEnd = columns + plan->shared;
  plan->leavingEnd = plan->sharedEnd + plan->leaving;
  plan->zeroedEnd = plan->leavingEnd + plan->zeroed;
  plan->bytesOnly = plan->steps.empty() && otherColumns_.empty();
  plan->smallRows = std::all_of(columns, plan->leavingEnd,
                                [](const MovePlan::Column& column) { return column.size >= 8 && column.size <= 16; });
  plan->wordRows =
      std::all_of(columns, plan->leavingEnd, [](const MovePlan::Column& column) { return column.size == 8; });
  if (&target != this) target.incoming_.push_back(plan.get());
  plans_.push_back(std::move(plan));
  return *plans_.back();
}

std::unique_ptr<MovePlan> MovePlan::Create(size_t columns) {
  static_assert(sizeof(MovePlan) % alignof(Column) == 0 && std::is_trivially_destructible_v<Column>);
  std::unique_ptr<MovePlan> plan(new (ColumnCount{columns}) MovePlan());
  std::uninitialized_value_construct_n(plan->Columns(), columns);
  return plan;
}

void MovePlan::moveAny(const Column* begin, const Column* sharedEnd, const Column* leavingEnd, size_t row,
                       size_t targetRow, size_t lastRow) {
  moveRows(
      begin, sharedEnd, leavingEnd, row, targetRow, lastRow,
      [](std::byte* to, const std::byte* from, size_t size) { CopyRowBytes(to, from, size); },
      [](const Column& column) { return size_t{column.size}; });
}

void MovePlan::zeroRows(const Column* begin, const Column* end, size_t targetRow) {
  for (const Column* column = begin; column != end; ++column) {
    ZeroRowBytes(column->to + targetRow * column->size, column->size);
  }
}

int32_t Archetype::MoveEntityTo(int32_t id, int32_t sourceRow, Archetype& target) {
  if (&target == this) return sourceRow;
  return MoveEntity(id, sourceRow, PlanTo(target));
}

void Archetype::Resize(int32_t newCapacity) {
  store->AddArchetypeCapacity(static_cast<int64_t>(newCapacity) - capacity);
  const int32_t quarter = newCapacity / 4;
  shrinkThreshold = quarter < kMinCapacity ? -1 : quarter;
  capacity = newCapacity;
  entityIds.Resize(newCapacity);
  // The plans from and into this archetype follow the blocks, also when a later column failed to
  // grow.
  struct RefreshPlans {
    Archetype& archetype;
    ~RefreshPlans() {
      for (const auto& plan : archetype.plans_) plan->Refresh();
      for (MovePlan* plan : archetype.incoming_) plan->Refresh();
    }
  } refresh{*this};
  for (auto& heap : structHeaps) heap->ResizeComponents(newCapacity, entityCount);
}

int32_t Archetype::GetEntityCount(const std::vector<Archetype*>& archetypes) {
  int32_t count = 0;
  for (const Archetype* archetype : archetypes) count += archetype->entityCount;
  return count;
}

void Archetype::DisposeRow(int32_t row) {
  std::exception_ptr first;
  for (ComponentHeap* heap : disposeHeaps) {
    try {
      heap->Type().dispose(heap->Row(row));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

std::string Archetype::ToString() const {
  return "[" + setNames(componentTypes, tags) + "]  entities: " + std::to_string(entityCount);
}

}  // namespace Halyard::Relay::Ecs
