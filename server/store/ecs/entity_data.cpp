/*
 * Pairs the keys and tag names of entity data with schema types, in both directions.
 * ComponentReader maps text to types and ComponentWriter maps struct and tag indexes back to text,
 * each from tables copied out of the current schema when it is constructed. EntityDataForms hands
 * out one shared set of converter and serializers, which forms() builds on first use and again
 * when the schema generation changes.
 */
#include "server/store/ecs/entity_data.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace Halyard::Relay::Ecs {

namespace {
// A key without a registered type still prints, for example "hp - null".
std::string keyText(const std::string& key, const SchemaType* type) {
  return key + " - " + (type ? type->name : std::string("null"));
}
}  // namespace

std::string RawKey::ToString() const { return keyText(key, schemaType); }
std::string RawComponent::ToString() const { return keyText(key, schemaType); }

ComponentReader::ComponentReader() {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  components_ = schema.components;
  schemaTypeByKey_ = schema.schemaTypeByKey;
  scriptTypeByType_ = schema.scriptTypeByType;
  tagTypeByName_ = schema.tagTypeByName;
  relationTypes_ = schema.relationTypes;
}

RawKey ComponentReader::ResolveKey(std::string_view key) const {
  RawKey raw{std::string(key), nullptr};
  const auto it = schemaTypeByKey_.find(raw.key);
  // An unknown key is not an error here: the text is kept and schemaType stays null, so the caller
  // decides.
  if (it != schemaTypeByKey_.end()) raw.schemaType = it->second;
  return raw;
}

const TagType* ComponentReader::ResolveTag(std::string_view tagName) const {
  const auto it = tagTypeByName_.find(std::string(tagName));
  return it == tagTypeByName_.end() ? nullptr : it->second;
}

ComponentWriter::ComponentWriter() {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  componentKeys_.resize(schema.components.size());
  // Index 0 stands for no component, so its slot stays an empty string and KeyOf refuses it.
  for (size_t i = 1; i < schema.components.size(); ++i) {
    const ComponentType& type = *schema.components[i];
    componentKeys_[i] = type.componentKey.value_or(type.name);
  }
  tagNames_.resize(schema.tags.size());
  for (size_t i = 1; i < schema.tags.size(); ++i) tagNames_[i] = schema.tags[i]->tagName;
  relationTypes_ = schema.relationTypes;
}

const std::string& ComponentWriter::KeyOf(int32_t structIndex) const {
  if (structIndex < 1 || static_cast<size_t>(structIndex) >= componentKeys_.size()) {
    throw ArgumentOutOfRangeException("structIndex");
  }
  return componentKeys_[static_cast<size_t>(structIndex)];
}

const std::string& ComponentWriter::TagNameOf(int32_t tagIndex) const {
  if (tagIndex < 1 || static_cast<size_t>(tagIndex) >= tagNames_.size()) throw ArgumentOutOfRangeException("tagIndex");
  return tagNames_[static_cast<size_t>(tagIndex)];
}

namespace {
struct Forms {
  EntityConverter converter;
  EntitySerializer serializer;
  DataEntitySerializer dataSerializer;
};

Forms& forms() {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<Forms>> built;  // earlier ones stay: callers may hold them
  static uint64_t generation = 0;
  EntitySchemaHolder::Schema();  // refuses before anything is built
  std::lock_guard guard(mutex);
  // The generation is stored only after the build succeeded, so a build that throws is tried again
  // on the next call. Going from generation 1 to 2 appends a second Forms, and back() then returns
  // that one.
  const uint64_t now = EntitySchemaHolder::Generation();
  if (built.empty() || generation != now) {
    built.push_back(std::make_unique<Forms>());
    generation = now;
  }
  return *built.back();
}
}  // namespace

EntityConverter& EntityDataForms::Converter() { return forms().converter; }
EntitySerializer& EntityDataForms::Serializer() { return forms().serializer; }
DataEntitySerializer& EntityDataForms::DataSerializer() { return forms().dataSerializer; }

}  // namespace Halyard::Relay::Ecs
