// The entity data form: a serialisable record of one entity and the objects that pair its keys with
// schema types. The server itself never reads or writes entity data; the form is kept so that the
// store's converters exist (and need a schema) exactly as its other per-process utilities do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/store/ecs/schema.hpp"

namespace Halyard::Relay::Ecs {

// One entity in data form, identified by its public id.
struct DataEntity {
  int64_t pid = 0;
  std::string ToString() const { return "pid: " + std::to_string(pid); }
};

// A component key read from entity data and the schema type it names (null: not registered).
struct RawKey {
  std::string key;
  const SchemaType* schemaType = nullptr;
  std::string ToString() const;  // "key - TypeName"
};

// A component of entity data: its key, its schema type and its data as UTF-8 JSON text.
struct RawComponent {
  std::string key;
  const SchemaType* schemaType = nullptr;
  std::string json;
  std::string ToString() const;  // "key - TypeName"
};

// Resolves the keys and tag names of entity data against the schema tables captured when it was
// constructed.
class ComponentReader {
 public:
  ComponentReader();  // the Unusable error while no schema exists

  RawKey ResolveKey(std::string_view key) const;
  // Null when no tag has that name.
  const TagType* ResolveTag(std::string_view tagName) const;
  bool IsRelation(int32_t structIndex) const { return relationTypes_.Has(structIndex); }

 private:
  std::vector<ComponentType*> components_;
  std::unordered_map<std::string, SchemaType*> schemaTypeByKey_;
  std::unordered_map<TypeId, ScriptType*> scriptTypeByType_;
  std::unordered_map<std::string, TagType*> tagTypeByName_;
  ComponentTypes relationTypes_;
};

// Names what an entity holds in data form: component keys and tag names from captured tables.
class ComponentWriter {
 public:
  ComponentWriter();  // the Unusable error while no schema exists

  // The key of a component type (its name when it has none).
  const std::string& KeyOf(int32_t structIndex) const;
  const std::string& TagNameOf(int32_t tagIndex) const;

 private:
  std::vector<std::string> componentKeys_;  // by struct index
  std::vector<std::string> tagNames_;       // by tag index
  ComponentTypes relationTypes_;
};

class EntityConverter {
 public:
  EntityConverter() = default;
  ComponentReader reader;
  ComponentWriter writer;
};

class EntitySerializer {
 public:
  EntitySerializer() = default;
  EntityConverter& Converter() { return converter_; }

 private:
  EntityConverter converter_;
};

class DataEntitySerializer {
 public:
  DataEntitySerializer() = default;
  EntityConverter& Converter() { return converter_; }

 private:
  EntityConverter converter_;
};

// The process's converter and serializers, built on first use from the current schema (rebuilt only
// when tests install another schema). Before a schema exists they refuse with its Unusable error.
struct EntityDataForms {
  static EntityConverter& Converter();
  static EntitySerializer& Serializer();
  static DataEntitySerializer& DataSerializer();
};

}  // namespace Halyard::Relay::Ecs
