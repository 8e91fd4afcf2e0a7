// Shared test types, a fake mod host and the schema the store tests run against.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "server/store/ecs/command_buffer.hpp"
#include "server/store/ecs/create_entity_batch.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/ecs/query.hpp"
#include "server/store/ecs/value_index.hpp"

namespace EcsTest {

// The message of what `f` throws, or "<no error>".
template <class F>
inline std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

using namespace Halyard::Relay::Ecs;

struct Velocity {
  float x = 0, y = 0, z = 0;
};
struct Health {
  int32_t value = 0;
};
struct Mana {
  int32_t value = 0;
};
// An indexed component with a value index.
struct NetId {
  using IndexedValue = int32_t;
  int32_t value = 0;
  int32_t GetIndexedValue() const { return value; }
};
struct TagA {};
struct TagB {};
struct TagC {};

// The mod runtime's side of mod component columns: int32 values, one slot per heap. Plain function
// pointers carry no context, so every slot has its own set of thunks.
struct FakeModHost {
  static constexpr int kSlots = 16;
  struct Column {
    std::vector<int32_t> values;
    intptr_t self;
  };
  static inline std::array<Column, kSlots> columns;
  static inline int used = 0;
  static inline std::vector<std::string> calls;

  static void reset() {
    columns = {};
    used = 0;
    calls.clear();
  }
  static int slotOf(intptr_t self) { return static_cast<int>(self - 1000); }

  template <int N>
  struct Thunks {
    static int32_t getCount() { return static_cast<int32_t>(columns[N].values.size()); }
    static void resize(int32_t capacity, int32_t count) {
      calls.push_back("resize " + std::to_string(N) + " " + std::to_string(capacity) + " " + std::to_string(count));
      columns[N].values.resize(static_cast<size_t>(capacity));
    }
    static void move(int32_t from, int32_t to) {
      calls.push_back("move " + std::to_string(N) + " " + std::to_string(from) + " " + std::to_string(to));
      columns[N].values[static_cast<size_t>(to)] = columns[N].values[static_cast<size_t>(from)];
    }
    static void copyTo(int32_t src, intptr_t targetSelf, int32_t dst) {
      calls.push_back("copyTo " + std::to_string(N) + " " + std::to_string(src) + " " +
                      std::to_string(targetSelf) + " " + std::to_string(dst));
      columns[static_cast<size_t>(slotOf(targetSelf))].values[static_cast<size_t>(dst)] =
          columns[N].values[static_cast<size_t>(src)];
    }
    static void setDefault(int32_t index) {
      calls.push_back("setDefault " + std::to_string(N) + " " + std::to_string(index));
      columns[N].values[static_cast<size_t>(index)] = 0;
    }
    static void clearRange(int32_t, int32_t) {}
  };

  template <int N>
  static void fill(uint64_t* block) {
    columns[N].self = 1000 + N;
    block[0] = static_cast<uint64_t>(1000 + N);
    block[1] = 7;  // tag, kept but unused by the store
    block[2] = reinterpret_cast<uintptr_t>(&Thunks<N>::getCount);
    block[3] = reinterpret_cast<uintptr_t>(&Thunks<N>::resize);
    block[4] = reinterpret_cast<uintptr_t>(&Thunks<N>::move);
    block[5] = reinterpret_cast<uintptr_t>(&Thunks<N>::copyTo);
    block[6] = reinterpret_cast<uintptr_t>(&Thunks<N>::setDefault);
    block[7] = reinterpret_cast<uintptr_t>(&Thunks<N>::clearRange);
  }
  template <int... N>
  static void fillSlot(int slot, uint64_t* block, std::integer_sequence<int, N...>) {
    ((slot == N ? fill<N>(block) : void()), ...);
  }
  static void allocHeap(int32_t capacity, uint64_t* block) {
    const int slot = used++;
    fillSlot(slot, block, std::make_integer_sequence<int, kSlots>{});
    columns[static_cast<size_t>(slot)].values.assign(static_cast<size_t>(capacity), 0);
    calls.push_back("alloc " + std::to_string(slot) + " " + std::to_string(capacity));
  }
  static ModComponentInfo info(int32_t stride) {
    ModComponentInfo info;
    info.words[0] = static_cast<uint64_t>(stride) | (uint64_t{1} << 32);
    info.words[1] = reinterpret_cast<uintptr_t>(&allocHeap);
    return info;
  }
};

// The schema of the store tests: one mod component ("ModHp", struct index 1) and the test types.
inline const EntitySchema& useTestSchema() {
  static const EntitySchema* ours = nullptr;
  if (ours && EntitySchemaHolder::TryGetSchema() == ours) return *ours;
  EntitySchemaHolder::ResetForTesting();
  FakeModHost::reset();
  TypeRegistrar registrar;
  registrar.RegisterModComponent("ModHp", FakeModHost::info(4));
  registrar.RegisterIndexedComponentStruct<NetId, int32_t>();
  registrar.RegisterComponent<Velocity>();
  registrar.RegisterComponent<Health>();
  registrar.RegisterComponent<Mana>();
  registrar.RegisterTag<TagA>();
  registrar.RegisterTag<TagB>();
  registrar.RegisterTag<TagC>();
  ours = &SchemaBootstrap::InitializeFromRegisteredTypes(&registrar);
  return *ours;
}

// Fixture member declared before the store: the schema must exist when the store is built.
struct SchemaFirst {
  SchemaFirst() { useTestSchema(); }
};

template <class... T>
Tags tagsOf() {
  Tags tags;
  (tags.Add(TagInfo<T>::Index()), ...);
  return tags;
}

template <class... T>
ComponentTypes typesOf() {
  ComponentTypes types;
  (types.Add(StructInfo<T>::Index()), ...);
  return types;
}

}  // namespace EcsTest
