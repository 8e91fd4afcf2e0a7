// Component and tag types the store knows by itself; every schema registers them first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/ecs/id_array.hpp"

namespace Halyard::Relay::Ecs {

class EntityStore;

struct EntityName {
  static constexpr std::string_view ComponentKey = "name";
  static constexpr std::string_view Symbol = "N";
  static constexpr std::string_view SymbolColor = "0,0,0";
  std::string value;
  std::string ToString() const { return "'" + value + "'"; }
};

struct Position {
  static constexpr std::string_view ComponentKey = "pos";
  static constexpr std::string_view Symbol = "P";
  static constexpr std::string_view SymbolColor = "0, 170, 0";
  float x = 0, y = 0, z = 0;
  // Float comparison: NaN differs from itself, 0 equals -0.
  friend bool operator==(const Position& a, const Position& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  }
};

struct Rotation {
  static constexpr std::string_view ComponentKey = "rot";
  float x = 0, y = 0, z = 0, w = 0;
  friend bool operator==(const Rotation& a, const Rotation& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
  }
};

struct Scale3 {
  static constexpr std::string_view ComponentKey = "scl3";
  float x = 0, y = 0, z = 0;
  friend bool operator==(const Scale3& a, const Scale3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  }
};

// A 4x4 matrix, row-major.
struct Transform {
  static constexpr std::string_view ComponentKey = "trans";
  float m[16] = {};
};

// The children of an entity, in order (kept by the entity tree).
struct TreeNode {
  static constexpr std::string_view ComponentKey = "tree";
  IdArray childIds;
  int32_t ChildCount() const { return childIds.count; }
  std::string ToString() const { return "ChildCount: " + std::to_string(childIds.count); }
  // The child ids in order; valid until the store's tree changes.
  std::span<const int32_t> GetChildIds(EntityStore& store) const;
};

struct UniqueEntity {
  static constexpr std::string_view ComponentKey = "unique";
  static constexpr std::string_view Symbol = "UQ";
  static constexpr std::string_view SymbolColor = "255,145,0";
  using IndexedValue = std::string;
  std::string uid;
  const std::string& GetIndexedValue() const { return uid; }
  std::string ToString() const { return "UniqueEntity: '" + uid + "'"; }
};

struct UnresolvedComponent {
  std::string key;
  std::vector<uint8_t> data;  // the component as UTF-8 JSON
  std::string ToString() const;
};

// Components and tags of entity data that did not resolve to registered types.
struct Unresolved {
  static constexpr std::string_view ComponentKey = "unresolved";
  static constexpr std::string_view Symbol = "Un";
  static constexpr std::string_view SymbolColor = "255,0,0";
  std::vector<UnresolvedComponent> components;
  std::vector<std::string> tags;
  std::string ToString() const;
};

// Marks an entity as switched off; every new QueryFilter excludes it.
struct Disabled {
  static constexpr std::string_view Symbol = "D";
  static constexpr std::string_view SymbolColor = "150,150,150";
};

}  // namespace Halyard::Relay::Ecs
