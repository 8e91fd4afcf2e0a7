// Archetypes: all entities with exactly one set of component types and tags, stored column-wise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/store/ecs/bit_set.hpp"
#include "server/store/ecs/struct_heap.hpp"

namespace Halyard::Relay::Ecs {

class Archetype;
class EntityStoreBase;

// The entity-id column of an archetype.
class IdColumn {
 public:
  IdColumn() = default;
  ~IdColumn();
  IdColumn(const IdColumn&) = delete;
  IdColumn& operator=(const IdColumn&) = delete;
  void Resize(int32_t length);  // keeps the first min(old, new) ids
  // Rows are never negative: indexing through uint32_t spares the sign extension, which would
  // otherwise keep a second copy of the row alive (and the compiler spills one of them).
  int32_t& operator[](int32_t row) { return ids_[static_cast<uint32_t>(row)]; }
  int32_t operator[](int32_t row) const { return ids_[static_cast<uint32_t>(row)]; }
  int32_t* data() { return ids_; }
  const int32_t* data() const { return ids_; }

 private:
  int32_t* ids_ = nullptr;
};

class ArchetypeKey {
 public:
  ArchetypeKey() = default;
  explicit ArchetypeKey(Archetype* archetype);

  void CalculateHashCode() {
    const uint64_t c = componentTypes.bitSet.XorWords();
    const uint64_t t = tags.bitSet.XorWords();
    hash = static_cast<uint32_t>(c ^ (c >> 32) ^ t ^ (t >> 32));
  }
  void SetWith(const Archetype& archetype, int32_t structIndex);
  void SetWithout(const Archetype& archetype, int32_t structIndex);
  std::string ToString() const;

  Archetype* archetype = nullptr;
  uint32_t hash = 0;
  ComponentTypes componentTypes;
  Tags tags;
};

struct ArchetypeKeyEqualityComparer {
  bool operator()(const ArchetypeKey* a, const ArchetypeKey* b) const {
    return a->componentTypes == b->componentTypes && a->tags == b->tags;
  }
};
struct ArchetypeKeyHash {
  size_t operator()(const ArchetypeKey* key) const { return key->hash; }
};

// A plain column of an archetype: its heap and the bytes of one row.
struct PlainColumn {
  ComponentHeap* heap;
  uint32_t size;
};

// What moving a row from one archetype to another copies, worked out once per pair. Plain columns are
// bytes: those both share are copied out of the row, then refilled from the source's last row (the
// swap with the last); those only the source has are only refilled; those only the target has are
// zeroed. The rest (types with value operations, mod columns) go through their heaps in ascending
// struct index.
struct MovePlan {
  struct Column {
    std::byte* from;  // the source column's block (Refresh() follows it when it moves on growth)
    std::byte* to;    // the target column's block
    uint32_t size;
  };
  struct Step {
    StructHeap* from;  // null: the target's row gets the default value
    StructHeap* to;
  };
  // A plan with room for `columns` entries right behind it, so a move finds them without a load.
  static std::unique_ptr<MovePlan> Create(size_t columns);
  static void operator delete(void* block) { ::operator delete(block); }

  // `shared`, then `leaving`, then `zeroed` entries.
  [[gnu::always_inline]] Column* Columns() { return reinterpret_cast<Column*>(this + 1); }
  [[gnu::always_inline]] const Column* Columns() const { return reinterpret_cast<const Column*>(this + 1); }

  Archetype* target = nullptr;
  uint32_t shared = 0, leaving = 0, zeroed = 0;
  // Where each group ends in Columns().
  const Column* sharedEnd = nullptr;
  const Column* leavingEnd = nullptr;
  const Column* zeroedEnd = nullptr;
  // No steps, and the source has no column besides plain ones: the move is the byte copies only.
  bool bytesOnly = true;
  // Every plain column the source has holds rows of 8 to 16 bytes; `wordRows`: of 8 bytes.
  bool smallRows = false;
  bool wordRows = false;
  // An edge of the graph for an ordinary type (not mod, indexed or disposed; plain bytes) between
  // two archetypes, byte copies only: the typed short path of add and remove may follow it.
  bool shortEdge = false;
  // A short add edge: the block of the new column, written right after the move.
  std::byte* added = nullptr;
  std::vector<Step> steps;
  // The heaps behind Columns() (null where a side has none) and `added`.
  std::vector<std::pair<ComponentHeap*, ComponentHeap*>> heaps;
  ComponentHeap* addedHeap = nullptr;

  // Reads the blocks again after either archetype's columns grew or shrank.
  void Refresh() {
    Column* columns = Columns();
    for (size_t i = 0; i < heaps.size(); ++i) {
      columns[i].from = heaps[i].first ? *heaps[i].first->DataSlot() : nullptr;
      columns[i].to = heaps[i].second ? *heaps[i].second->DataSlot() : nullptr;
    }
    added = addedHeap ? *addedHeap->DataSlot() : nullptr;
  }

  // The byte copies of one move: row `row` of the source to `targetRow`, then the source's row
  // `lastRow` into `row` (nothing when they are the same); `zeroNew` zeroes the target's own columns.
  [[gnu::always_inline]] void MoveBytes(size_t row, size_t targetRow, size_t lastRow, bool zeroNew) const {
    if (wordRows) {
      // Inline: one move per row, addresses by shifts.
      moveRows(
          Columns(), sharedEnd, leavingEnd, row, targetRow, lastRow,
          [](std::byte* to, const std::byte* from, size_t) { std::memcpy(to, from, 8); },
          [](const Column&) { return size_t{8}; });
    } else if (smallRows) {
      // Inline: a handful of moves per column, no size cases.
      moveRows(
          Columns(), sharedEnd, leavingEnd, row, targetRow, lastRow,
          [](std::byte* to, const std::byte* from, size_t size) {
            uint64_t head, tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + size - 8, 8);
            std::memcpy(to, &head, 8);
            std::memcpy(to + size - 8, &tail, 8);
          },
          [](const Column& column) { return size_t{column.size}; });
    } else {
      moveAny(Columns(), sharedEnd, leavingEnd, row, targetRow, lastRow);
    }
    if (zeroNew && zeroedEnd != leavingEnd) zeroRows(leavingEnd, zeroedEnd, targetRow);
  }

 private:
  MovePlan() = default;
  struct ColumnCount {
    size_t value;
  };
  static void* operator new(size_t size, ColumnCount count) {
    return ::operator new(size + count.value * sizeof(Column));
  }
  static void operator delete(void* block, ColumnCount) { ::operator delete(block); }

  template <class Copy, class SizeOf>
  [[gnu::always_inline]] static void moveRows(const Column* column, const Column* sharedEnd, const Column* leavingEnd,
                                              size_t row, size_t targetRow, size_t lastRow, Copy copy, SizeOf sizeOf) {
    if (row != lastRow) {
      for (; column != sharedEnd; ++column) {
        std::byte* from = column->from;
        const size_t size = sizeOf(*column);
        copy(column->to + targetRow * size, from + row * size, size);
        copy(from + row * size, from + lastRow * size, size);
      }
      for (; column != leavingEnd; ++column) {
        std::byte* from = column->from;
        const size_t size = sizeOf(*column);
        copy(from + row * size, from + lastRow * size, size);
      }
    } else {
      for (; column != sharedEnd; ++column) {
        const size_t size = sizeOf(*column);
        copy(column->to + targetRow * size, column->from + row * size, size);
      }
    }
  }
  // Rows of any size: out of line, a leaf call that keeps its loops in registers.
  [[gnu::noinline]] static void moveAny(const Column* begin, const Column* sharedEnd, const Column* leavingEnd,
                                        size_t row, size_t targetRow, size_t lastRow);
  // The compiler makes a library call of this loop.
  [[gnu::noinline]] static void zeroRows(const Column* begin, const Column* end, size_t targetRow);
};

// One edge of the archetype graph per struct index: the archetypes with and without that type.
struct ArchetypeEdge {
  MovePlan* with = nullptr;
  Archetype* withTarget = nullptr;  // with->target, beside it so a move needs one load less
  MovePlan* without = nullptr;
  Archetype* withoutTarget = nullptr;

  // Sets one side, its target taken from the plan.
  void Set(bool adds, MovePlan& plan) {
    (adds ? with : without) = &plan;
    (adds ? withTarget : withoutTarget) = plan.target;
  }
};

class Archetype {
 public:
  static constexpr int32_t kMinCapacity = 512;

  // Builds the heaps (ascending struct index) and the key; tells the store about its capacity.
  static std::unique_ptr<Archetype> CreateWithComponentTypes(EntityStoreBase& store, int32_t archIndex,
                                                             const ComponentTypes& componentTypes,
                                                             const Tags& tags);
  ~Archetype();

  [[gnu::always_inline]] int32_t AddEntity(int32_t id) {
    const int32_t row = entityCount;
    if (row == capacity) [[unlikely]] Resize(capacity * 2);
    entityIds[row] = id;
    entityCount = row + 1;
    ++rowsVersion;
    return row;
  }
  int32_t MoveEntityTo(int32_t id, int32_t sourceRow, Archetype& target);
  // As MoveEntityTo, along a plan of this archetype (PlanTo, or an edge). `zeroNew` false leaves
  // the plain columns only the target has unwritten, for a caller that assigns them next.
  int32_t MoveEntity(int32_t id, int32_t sourceRow, const MovePlan& plan, bool zeroNew = true);
  // MoveEntity along a plan to another archetype that is byte copies only (`bytesOnly`).
  int32_t MoveEntityBytes(int32_t id, int32_t sourceRow, const MovePlan& plan, bool zeroNew);
  // The same with the plan's target at hand (an edge holds it beside the plan).
  int32_t MoveEntityBytes(int32_t id, int32_t sourceRow, const MovePlan& plan, Archetype& target, bool zeroNew);
  void MoveLastComponentsTo(int32_t row, bool updateNode);
  // After a move out of `sourceRow`: the last row's id fills it and the count drops.
  void CloseMovedOutRow(int32_t sourceRow, int32_t last);
  // The plan of moves from this archetype to `target`, made on first use.
  MovePlan& PlanTo(Archetype& target);
  // The remembered edge of a struct index (one slot per struct index of the schema); null members
  // are not known yet.
  // The slots follow the archetype in its block, so an edge costs one load.
  [[gnu::always_inline]] const ArchetypeEdge& Edge(int32_t structIndex) const {
    return reinterpret_cast<const ArchetypeEdge*>(this + 1)[structIndex];
  }
  ArchetypeEdge& EdgeSlot(int32_t structIndex) { return reinterpret_cast<ArchetypeEdge*>(this + 1)[structIndex]; }
  static void operator delete(void* block) { ::operator delete(block); }
  void Resize(int32_t newCapacity);
  static int32_t GetEntityCount(const std::vector<Archetype*>& archetypes);
  // Runs the dispose operation of each component of the row that has one; all run, the first
  // failure is rethrown afterwards.
  void DisposeRow(int32_t row);

  StructHeap* Heap(int32_t structIndex) const { return heapMap[structIndex]; }
  // Typed column of an ordinary component type; null when the archetype lacks it.
  ComponentHeap* TypedHeap(int32_t structIndex) const {
    return static_cast<ComponentHeap*>(heapMap[structIndex]);
  }
  std::string ToString() const;

  std::vector<std::unique_ptr<StructHeap>> structHeaps;
  IdColumn entityIds;  // its length is the capacity
  ArchetypeKey key;
  StructHeap* const* heapMap = nullptr;
  EntityStoreBase* store = nullptr;
  int32_t entityCount = 0;
  // Changes whenever a row is added, removed or refilled, so a reader that walked the rows may
  // tell that the same entities still sit in the same rows.
  uint32_t rowsVersion = 0;
  int32_t componentCount = 0;
  int32_t archIndex = 0;
  int32_t capacity = kMinCapacity;
  int32_t shrinkThreshold = -1;
  ComponentTypes componentTypes;
  Tags tags;
  ComponentHeap* nameHeap = nullptr;
  std::vector<ComponentHeap*> disposeHeaps;  // columns whose type has a dispose operation

 private:
  Archetype() = default;
  struct EdgeCount {
    size_t value;
  };
  static void* operator new(size_t size, EdgeCount count) {
    return ::operator new(size + count.value * sizeof(ArchetypeEdge));
  }
  static void operator delete(void* block, EdgeCount) { ::operator delete(block); }
  std::vector<StructHeap*> ownHeapMap_;
  std::vector<PlainColumn> plainColumns_;  // rows copied as bytes within the archetype
  std::vector<StructHeap*> otherColumns_;  // the rest, ascending struct index
  std::vector<std::unique_ptr<MovePlan>> plans_;
  std::vector<MovePlan*> incoming_;  // other archetypes' plans into this one
};

}  // namespace Halyard::Relay::Ecs
