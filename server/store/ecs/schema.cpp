/*
 * Collects component, tag and script types in a registrar, turns them into one immutable schema,
 * and publishes it process-wide for the type and index lookups of the store code. Registration
 * only queues facts; CreateSchema assigns the struct and tag indexes, fills the lookup tables and
 * hands the result to EntitySchemaHolder::Set. Initialize wraps that step so that competing
 * initializations run one after another and a second one throws. Readers then get the schema
 * through an atomic pointer without locking, and asking before it exists throws. Slot 0 of the
 * component, script and tag lists is a null placeholder, so real indexes start at 1.
 */
#include "server/store/ecs/schema.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "native/errors.hpp"
#include "server/store/ecs/builtin_components.hpp"
#include "server/store/ecs/struct_heap.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay::Ecs {

namespace detail {
// Cuts the type name out of a compiler's function signature text: "... [T = A::B]" gives "A::B".
// Text without the "T = " marker comes back whole.
std::string_view fullNameFromPretty(std::string_view pretty) {
  size_t begin = pretty.find("T = ");
  if (begin == std::string_view::npos) return pretty;
  begin += 4;
  size_t end = pretty.find_first_of(";]", begin);
  // If no terminator is found, end is npos and the oversized count is clamped by substr, so the
  // rest of the text is returned.
  return pretty.substr(begin, end - begin);
}

// "A::B<C::D>" becomes "B<C::D>": only the part before the first '<' is searched for "::". The
// result is a view into the argument, so it lives no longer than that text.
std::string_view shortName(std::string_view fullName) {
  // Strip namespaces, but not inside template arguments.
  const size_t angle = fullName.find('<');
  // Without a '<', angle is npos and head is the whole name. Head starts at 0, so a position found
  // in it is also valid in fullName.
  const std::string_view head = fullName.substr(0, angle);
  const size_t colon = head.rfind("::");
  return colon == std::string_view::npos ? fullName : fullName.substr(colon + 2);
}
}  // namespace detail

const char* ToString(EntitySchemaSource source) {
  switch (source) {
    case EntitySchemaSource::NotCreated: return "NotCreated";
    case EntitySchemaSource::RegisteredTypes: return "RegisteredTypes";
    case EntitySchemaSource::LoadedAssemblies: return "LoadedAssemblies";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

// ---- texts of sets -----------------------------------------------------------------------------

std::string BitSet::ToString() const {
  // Trailing zero words are left out, but word 0 is printed even for an empty set. With only
  // words[1] = 1 the text has two groups: sixteen zeros, then 0000000000000001.
  int last = 0;
  for (int w = 0; w < 4; ++w) {
    if (words[w] != 0) last = w;
  }
  std::string text;
  for (int w = 0; w <= last; ++w) {
    if (w > 0) text += ' ';
    text += fmt::format("{:016x}", words[w]);
  }
  return text;
}

// Bits are struct indexes into the current schema, so this throws before a schema exists. Index 0
// must not be in the set, because its slot holds a null pointer.
template <>
std::string TypeSet<ComponentKind>::ToString() const {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  std::string text = "Components: [";
  bool first = true;
  ForEach([&](int index) {
    if (!first) text += ", ";
    first = false;
    text += schema.components[index]->name;
  });
  return text + "]";
}

// Prints the tagName, which is the lookup key, with a '#' in front, whereas the component version
// prints the type's name.
template <>
std::string TypeSet<TagKind>::ToString() const {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  std::string text = "Tags: [";
  bool first = true;
  ForEach([&](int index) {
    if (!first) text += ", ";
    first = false;
    text += "#" + schema.tags[index]->tagName;
  });
  return text + "]";
}

// ---- descriptors -------------------------------------------------------------------------------

std::string ComponentType::ToString() const { return "Component: [" + name + "]"; }

std::unique_ptr<StructHeap> ComponentType::CreateHeap(int32_t capacity) const {
  return std::make_unique<ComponentHeap>(*this, capacity);
}

std::unique_ptr<BatchComponent> ComponentType::CreateBatchComponent() const {
  return std::make_unique<BatchComponent>(*this);
}

std::string ModComponentType::ToString() const {
  return "ModComponent[" + std::to_string(structIndex) + "] " + componentKey.value_or("") +
         " stride:" + std::to_string(info.Stride());
}

// The heap's memory comes from the mod's own allocHeap callback, which describes it through the
// eight-word block. The block is zeroed first, so words the callback leaves alone read as 0.
std::unique_ptr<StructHeap> ModComponentType::CreateHeap(int32_t capacity) const {
  uint64_t block[8] = {};
  allocHeap(capacity, block);
  return std::make_unique<ExternallyManagedHeap>(structIndex, block);
}

// A mod component is known by key and stride only, so there is no type to build a typed batch
// value from.
std::unique_ptr<BatchComponent> ModComponentType::CreateBatchComponent() const {
  throw InvalidOperationException("cannot create a typed batch component for " + ToString());
}

// maxStructIndex is an exclusive bound: with 11 slots including the null one, 10 passes and 11
// throws. SignatureOf runs each of its types through this before narrowing the index to a byte.
int32_t EntitySchema::CheckStructIndex(std::string_view, int32_t structIndex) const {
  if (structIndex < maxStructIndex) return structIndex;
  throw InvalidOperationException("number of component types exceed EntityStore.maxStructIndex: " +
                                  std::to_string(maxStructIndex));
}

// One is taken off each size for the null entry in slot 0.
std::string EntitySchema::ToString() const {
  return "components: " + std::to_string(components.size() - 1) +
         "  scripts: " + std::to_string(scripts.size() - 1) +
         "  entity tags: " + std::to_string(tags.size() - 1);
}

// ---- holder ------------------------------------------------------------------------------------

namespace {
// Guards the holder variables below while they are replaced. Schema() doesn't take it and relies
// on the atomic pointer instead.
std::mutex holderMutex;
std::unique_ptr<EntitySchema> holderSchema;
EntitySchemaSource holderSource = EntitySchemaSource::NotCreated;
// One entry per struct index, all null after Set, which sizes it to the new schema's
// maxStructIndex.
std::vector<StructHeap*> defaultHeapMap;
// Schemas dropped by ResetForTesting stay alive: per-type caches and old stores may point into them.
std::vector<std::unique_ptr<EntitySchema>> retiredSchemas;
}  // namespace

// Mirrors holderSchema.get() for lock-free readers; null means that no schema is published.
std::atomic<const EntitySchema*> EntitySchemaHolder::schema_{nullptr};
// Goes up on each Set and each reset, so a value remembered earlier no longer matches once the
// schema has changed.
std::atomic<uint64_t> EntitySchemaHolder::generation_{0};

// Returns the exception instead of throwing it, which leaves the throw visible at the call site.
InvalidOperationException EntitySchemaHolder::Unusable() {
  return InvalidOperationException(
      "EntitySchema has not been created. It must be created explicitly, in this order:\n"
      "  1. load every mod assembly\n"
      "  2. register every component, tag and script type\n"
      "  3. create the schema - SchemaBootstrap.InitializeFromRegisteredTypes(aot) for explicit "
      "registration, or SchemaBootstrap.InitializeFromLoadedAssemblies() to scan loaded "
      "assemblies. Exactly one of them.\n"
      "  4. only then create an EntityStore\n"
      "The schema is never created implicitly, so whatever asked for it here ran too early.");
}

// Takes no lock itself: Initialize and Set call it while holding holderMutex, and locking that
// non-recursive mutex again would deadlock.
InvalidOperationException EntitySchemaHolder::AlreadyCreated(EntitySchemaSource attempted) {
  std::string message = std::string("EntitySchema already created from ") + ToString(holderSource) +
                        ", and " + ToString(attempted) + " tried to create it again. " +
                        "The schema is immutable and there can be only one per process. ";
  if (attempted == holderSource) {
    message += "It was already created the same way, so this is a duplicate initialization.";
  } else {
    message +=
        "The two mechanisms are mutually exclusive: exactly one of them creates the schema, and a "
        "reflection scan cannot see types registered explicitly, nor the other way round.";
  }
  return InvalidOperationException(message);
}

// The acquire load pairs with the release store in Set, so a thread that sees the pointer also
// sees the fully built schema behind it.
const EntitySchema& EntitySchemaHolder::Schema() {
  const EntitySchema* schema = schema_.load(std::memory_order_acquire);
  if (schema == nullptr) throw Unusable();
  return *schema;
}

EntitySchemaSource EntitySchemaHolder::Source() {
  std::lock_guard guard(holderMutex);
  return holderSource;
}

// Runs sealSchema, which must end up calling Set, and returns what was published. Throws if a
// schema already exists, if a callback is empty, or if sealing left nothing published.
const EntitySchema& EntitySchemaHolder::Initialize(EntitySchemaSource schemaSource,
                                                   const std::function<std::string()>& describeCandidate,
                                                   const std::function<void()>& sealSchema) {
  if (schemaSource == EntitySchemaSource::NotCreated) {
    throw ArgumentOutOfRangeException("schemaSource", "A created schema must record how it was created.");
  }
  if (!describeCandidate) throw ArgumentNullException("describeCandidate");
  if (!sealSchema) throw ArgumentNullException("sealSchema");
  // Recursive: the seal operation calls Set, which takes the lock again.
  static std::recursive_mutex initMutex;
  // Held across the check and the sealing, so two threads can't both find no schema and both build
  // one; the later one gets AlreadyCreated.
  std::lock_guard initGuard(initMutex);
  {
    // This lock has to end with the block, before sealSchema runs, since Set locks holderMutex
    // too.
    std::lock_guard guard(holderMutex);
    if (holderSchema) throw AlreadyCreated(schemaSource);
  }
  sealSchema();
  if (const EntitySchema* schema = schema_.load(std::memory_order_acquire)) return *schema;
  throw InvalidOperationException(std::string("Initializing the EntitySchema from ") +
                                  ToString(schemaSource) + " did not create one.");
}

// Takes ownership and publishes. It repeats the existence check under the lock because
// CreateSchema can also be called directly, without Initialize.
void EntitySchemaHolder::Set(std::unique_ptr<EntitySchema> entitySchema, EntitySchemaSource schemaSource) {
  if (!entitySchema) throw ArgumentNullException("entitySchema");
  if (schemaSource == EntitySchemaSource::NotCreated) {
    throw ArgumentOutOfRangeException("schemaSource", "A created schema must record how it was created.");
  }
  std::lock_guard guard(holderMutex);
  if (holderSchema) throw AlreadyCreated(schemaSource);
  // Must come before the move further down, which leaves entitySchema null.
  defaultHeapMap.assign(static_cast<size_t>(entitySchema->maxStructIndex), nullptr);
  holderSource = schemaSource;
  holderSchema = std::move(entitySchema);
  // Stored after the map, source and owner are in place: a reader that sees the pointer may go
  // straight on to use the heap map.
  schema_.store(holderSchema.get(), std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

StructHeap* const* EntitySchemaHolder::DefaultHeapMap() {
  // Called for its effects: it throws when no schema exists, and its acquire load makes the map
  // filled by Set visible. The returned pointer holds until a later Set assigns the map again.
  Schema();
  return defaultHeapMap.data();
}

// Unpublishes the schema so that another can be set. The old object moves to retiredSchemas, so
// references handed out earlier stay valid.
void EntitySchemaHolder::ResetForTesting() {
  std::lock_guard guard(holderMutex);
  if (holderSchema) retiredSchemas.push_back(std::move(holderSchema));
  schema_.store(nullptr, std::memory_order_release);
  holderSource = EntitySchemaSource::NotCreated;
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Builds the same text format as TypeRegistrar::DescribeRegisteredTypes, so a built schema can be
// compared with a set of registrations. Names are sorted, which makes registration order
// irrelevant; scripts are left out.
std::string EntitySchemaHolder::DescribeShape(const EntitySchema& schema) {
  std::vector<std::string> types;
  std::vector<std::string> mods;
  // Starts at 1 to skip the null slot.
  for (size_t i = 1; i < schema.components.size(); ++i) {
    const ComponentType* type = schema.components[i];
    if (type->IsModComponent()) {
      // Mod entries read "index:size", such as "2:16". They are sorted as text, so "10:4" comes
      // before "2:16".
      mods.push_back(std::to_string(type->structIndex) + ":" + std::to_string(type->structSize));
    } else {
      types.push_back(type->name);
    }
  }
  for (size_t i = 1; i < schema.tags.size(); ++i) types.push_back(schema.tags[i]->name);
  std::sort(types.begin(), types.end());
  std::sort(mods.begin(), mods.end());
  return "types[" + fmt::format("{}", fmt::join(types, ",")) + "] mods[" +
         fmt::format("{}", fmt::join(mods, ",")) + "]";
}

// ---- lookups -----------------------------------------------------------------------------------

int32_t SchemaTypeUtils::GetStructIndex(TypeId type, std::string_view fullName) {
  // Only types in componentTypeByType can be found here. Mod components are kept out of that map,
  // so they have to be looked up by key.
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  auto it = schema.componentTypeByType.find(type);
  if (it == schema.componentTypeByType.end()) {
    throw InvalidOperationException("IComponent type not found: " + std::string(fullName));
  }
  return it->second->structIndex;
}

int32_t SchemaTypeUtils::GetTagIndex(TypeId type, std::string_view fullName) {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  auto it = schema.tagTypeByType.find(type);
  if (it == schema.tagTypeByType.end()) {
    throw InvalidOperationException("ITag type not found: " + std::string(fullName));
  }
  return it->second->tagIndex;
}

const ComponentType& SchemaTypeUtils::GetComponentType(int32_t structIndex) {
  // No range check: structIndex must be from 1 to maxStructIndex - 1, since slot 0 is null.
  return *EntitySchemaHolder::Schema().components[static_cast<size_t>(structIndex)];
}

// Being a function-local static, the map is created on first use, whatever the order in which
// other statics are initialized. It is shared by all registrars.
std::unordered_map<TypeId, IndexFactory>& ComponentIndexUtils::Factories() {
  static std::unordered_map<TypeId, IndexFactory> factories;
  return factories;
}

// ---- registration ------------------------------------------------------------------------------

namespace {
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts an optional sign, blanks around it, and up to nine digits, then requires 0 to 255. So "
// +7 " gives 7 and "-0" gives 0, while "-5" and "256" fail.
bool parseColorPart(std::string_view part, int& value) {
  part = trim(part);
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part = trim(part.substr(1));
  }
  // Nine digits reach at most 999999999, which fits an int, so the sum below can't overflow.
  if (part.empty() || part.size() > 9) return false;
  int v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = negative ? -v : v;
  return value >= 0 && value <= 255;
}
}  // namespace

// Packs "r,g,b" with 1 in the lowest byte and r, g and b in the bytes above it: "1,2,3" gives 1 +
// 256 + 131072 + 50331648 = 50462977. A valid colour is never 0, which leaves 0 to mean absent or
// malformed.
uint32_t packSymbolColor(std::string_view text) {
  int rgb[3];
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t comma = text.find(',', pos);
    // The first two parts must be followed by a comma and the third must not: "1,2" fails at the
    // second part and "1,2,3,4" at the third.
    if ((i < 2) != (comma != std::string_view::npos)) return 0;
    const std::string_view part = text.substr(pos, i < 2 ? comma - pos : std::string_view::npos);
    if (!parseColorPart(part, rgb[i])) return 0;
    // After the third part comma is npos and this wraps to 0, which no longer matters because the
    // loop ends.
    pos = comma + 1;
  }
  return 1u + static_cast<uint32_t>(rgb[0]) * 256u + static_cast<uint32_t>(rgb[1]) * 65536u +
         static_cast<uint32_t>(rgb[2]) * 16777216u;
}

// Takes the first three bytes of the declared symbol and then trims them, so " ab c" gives "ab".
// If nothing is left, the first byte of the name is used.
std::string makeSymbolName(std::string_view declared, std::string_view name) {
  const std::string_view symbol = trim(declared.substr(0, 3));
  if (!symbol.empty()) return std::string(symbol);
  return name.empty() ? std::string() : std::string(name.substr(0, 1));
}

// Runs once per registrar, from the first RegisterModComponent or from CreateSchema, whichever
// comes first.
void TypeRegistrar::registerBuiltins() {
  if (builtinsRegistered_) return;
  builtinsRegistered_ = true;
  addComponent(detail::componentFacts<EntityName>(), false, false, nullptr);
  addComponent(detail::componentFacts<Position>(), false, false, nullptr);
  addComponent(detail::componentFacts<Rotation>(), false, false, nullptr);
  addComponent(detail::componentFacts<Scale3>(), false, false, nullptr);
  addComponent(detail::componentFacts<Transform>(), false, false, nullptr);
  addComponent(detail::componentFacts<TreeNode>(), false, false, nullptr);
  addComponent(detail::componentFacts<Unresolved>(), false, false, nullptr);
  // The one indexed built-in. Its factory is what lets addComponent enter it in the shared factory
  // map.
  addComponent(detail::componentFacts<UniqueEntity>(), true, false,
               IndexFactoryFor<UniqueEntity, std::string, true>::value);
  addTag(detail::tagFacts<Disabled>());
}

// The first registration of a type wins; a repeat is dropped along with its flags and factory.
void TypeRegistrar::addComponent(detail::TypeFacts facts, bool indexed, bool linkValue, IndexFactory factory) {
  if (!registered_.insert(facts.type).second) return;
  if (indexed && factory) ComponentIndexUtils::Factories()[facts.type] = factory;
  // facts is moved from here, so facts.type has to be read before this line.
  components_.push_back({std::move(facts), indexed, linkValue, factory});
}

void TypeRegistrar::addTag(detail::TypeFacts facts) {
  if (!registered_.insert(facts.type).second) return;
  tags_.push_back(std::move(facts));
}

void TypeRegistrar::addScript(detail::TypeFacts facts) {
  if (!registered_.insert(facts.type).second) return;
  scripts_.push_back(std::move(facts));
}

// Assigns the struct index at once, unlike the other kinds, which wait for CreateSchema. Names
// aren't checked for duplicates here. The reference stays good when more are added, since each
// object is allocated on its own.
ModComponentType& TypeRegistrar::RegisterModComponent(const std::string& name, const ModComponentInfo& info) {
  if (name.empty()) {
    throw ArgumentException(
        "A mod component needs a name. It is the schema's only handle on a component that has no "
        "managed type.",
        "name");
  }
  registerBuiltins();
  auto type = std::make_unique<ModComponentType>();
  type->componentKey = name;
  // All mod components share this marker type, so the TypeId can't tell them apart; componentKey
  // does.
  type->type = typeIdOf<ModComponentMarker>();
  type->name = name;
  type->fullName = name;
  type->symbolName = makeSymbolName({}, name);
  type->kind = SchemaTypeKind::Component;
  // The first mod component gets 1. This relies on CreateSchema placing mod components directly
  // after the null slot, in this same order.
  type->structIndex = static_cast<int32_t>(modComponents_.size()) + 1;
  type->structSize = info.Stride();
  type->isBlittable = info.IsBlittable();
  type->info = info;
  // Word 1 of the info carries the address of the mod's heap allocator, which CreateHeap calls
  // later.
  type->allocHeap = reinterpret_cast<AllocHeapDelegate>(static_cast<uintptr_t>(info.words[1]));
  modComponents_.push_back(std::move(type));
  return *modComponents_.back();
}

// Reports what is queued at the moment: built-ins appear only once registerBuiltins has run, and
// mod components disappear after CreateSchema has moved them out.
std::string TypeRegistrar::DescribeRegisteredTypes() const {
  std::vector<std::string> types;
  std::vector<std::string> mods;
  for (const auto& c : components_) types.push_back(c.facts.name);
  for (const auto& t : tags_) types.push_back(t.name);
  for (const auto& m : modComponents_) {
    mods.push_back(std::to_string(m->structIndex) + ":" + std::to_string(m->structSize));
  }
  std::sort(types.begin(), types.end());
  std::sort(mods.begin(), mods.end());
  return "types[" + fmt::format("{}", fmt::join(types, ",")) + "] mods[" +
         fmt::format("{}", fmt::join(mods, ",")) + "]";
}

// Index order is null slot, mod components, indexed types, then the rest. With 2 mod components
// and 3 indexed types, the indexed ones get 3, 4 and 5 and plain types start at 6.
const EntitySchema& TypeRegistrar::CreateSchema() {
  std::fputs("TypeRegistrar.CreateSchema()\n", stdout);
  // Fails early, before any mod component is moved out of the registrar.
  if (EntitySchemaHolder::TryGetSchema()) throw EntitySchemaHolder::AlreadyCreated(EntitySchemaSource::RegisteredTypes);
  registerBuiltins();

  // Indexed types first: their struct indexes must fit the 32-bit masks of nodes and indexes.
  std::vector<const PendingComponent*> ordered;
  // The pointers refer into components_, so nothing may be registered until the loop over ordered
  // is done.
  for (const auto& c : components_) if (c.indexed) ordered.push_back(&c);
  for (const auto& c : components_) if (!c.indexed) ordered.push_back(&c);

  const size_t componentCount = modComponents_.size() + ordered.size();
  // With slot 0 reserved, 255 types use indexes 1 to 255, the largest that fits the uint8_t
  // entries of SignatureIndexes.
  if (componentCount > 255) {
    throw InvalidOperationException("The schema can hold at most 255 component types, but " +
                                    std::to_string(componentCount) + " are registered.");
  }
  if (tags_.size() > 255) {
    throw InvalidOperationException("The schema can hold at most 255 tag types, but " +
                                    std::to_string(tags_.size()) + " are registered.");
  }

  auto schema = std::make_unique<EntitySchema>();
  schema->components.push_back(nullptr);
  schema->scripts.push_back(nullptr);
  schema->tags.push_back(nullptr);
  for (auto& mod : modComponents_) {
    // Position must equal the structIndex set in RegisterModComponent. Ownership stays with the
    // registrar for now.
    schema->components.push_back(mod.get());
  }
  int32_t indexedCount = 0;
  int32_t maxIndexed = 0;
  for (const PendingComponent* pending : ordered) {
    const detail::TypeFacts& f = pending->facts;
    auto type = std::make_unique<ComponentType>();
    type->componentKey = f.key;
    type->type = f.type;
    type->name = f.name;
    type->fullName = f.fullName;
    type->symbolName = makeSymbolName(f.symbol, f.name);
    type->symbolColor = packSymbolColor(f.color);
    type->kind = SchemaTypeKind::Component;
    type->indexed = pending->indexed;
    type->indexValueIsEntity = pending->linkValue;
    type->indexFactory = pending->factory;
    // Read before the push below, so the index equals the slot the type is about to take.
    type->structIndex = static_cast<int32_t>(schema->components.size());
    type->structSize = f.size;
    type->alignment = f.alignment;
    type->isBlittable = f.blittable;
    type->ops = f.ops;
    type->nativeInit = f.nativeInit;
    type->dispose = f.dispose;
    if (type->indexed) {
      ++indexedCount;
      maxIndexed = type->structIndex;
      // Mod components push indexed types upwards: with 30 of them the first indexed type gets 31
      // and passes, and a second gets 32 and throws.
      if (type->structIndex > 31) {
        throw InvalidOperationException(
            "Indexed component type " + type->name + " would get struct index " +
            std::to_string(type->structIndex) +
            ", but indexed and link types need a struct index of 31 or less. Mod components take "
            "the lowest indexes: register fewer mod components or indexed types.");
      }
    }
    // The list keeps a plain pointer and owned keeps the object, so the pointer must be taken
    // before the move.
    schema->components.push_back(type.get());
    schema->owned.push_back(std::move(type));
  }
  for (const detail::TypeFacts& f : tags_) {
    auto tag = std::make_unique<TagType>();
    tag->componentKey = std::nullopt;
    tag->type = f.type;
    tag->name = f.name;
    tag->fullName = f.fullName;
    // The key is dereferenced unchecked, so tag facts must always carry one.
    tag->tagName = *f.key;
    tag->symbolName = makeSymbolName(f.symbol, f.name);
    tag->symbolColor = packSymbolColor(f.color);
    tag->kind = SchemaTypeKind::Tag;
    tag->tagIndex = static_cast<int32_t>(schema->tags.size());
    schema->tags.push_back(tag.get());
    schema->owned.push_back(std::move(tag));
  }
  for (const detail::TypeFacts& f : scripts_) {
    auto script = std::make_unique<ScriptType>();
    script->componentKey = f.name;
    script->type = f.type;
    script->name = f.name;
    script->fullName = f.fullName;
    script->symbolName = makeSymbolName(f.symbol, f.name);
    script->kind = SchemaTypeKind::Script;
    script->scriptIndex = static_cast<int32_t>(schema->scripts.size());
    schema->scripts.push_back(script.get());
    schema->scriptTypeByType.emplace(script->type, script.get());
    schema->owned.push_back(std::move(script));
  }
  // Done after the limit checks above, so a throw there leaves the mod components in the
  // registrar. Moving the owners doesn't move the objects, and the pointers already in components
  // stay valid.
  for (auto& mod : modComponents_) schema->owned.push_back(std::move(mod));
  modComponents_.clear();

  // An exclusive bound that counts the null slot: 2 mod components plus the 8 built-ins give 11,
  // for indexes 1 to 10.
  schema->maxStructIndex = static_cast<int32_t>(schema->components.size());
  schema->maxIndexedStructIndex = std::max(static_cast<int32_t>(ordered.size()) + 1, maxIndexed + 1);
  (void)indexedCount;

  for (size_t i = 1; i < schema->components.size(); ++i) {
    ComponentType* type = schema->components[i];
    if (type->componentKey) {
      // emplace keeps the first entry, so a later type with the same key keeps its index but can't
      // be found by key. Mod components come first and win over other types.
      auto [it, inserted] = schema->schemaTypeByKey.emplace(*type->componentKey, type);
      if (!inserted) {
        std::fputs(("warning: Duplicate component name: '" + *type->componentKey + "' for: " +
                    type->name + ". Add unique [ComponentKey()] attribute.\n").c_str(), stdout);
      }
    }
    // Their shared marker TypeId would make every mod component collide on one entry.
    if (!type->IsModComponent()) schema->componentTypeByType.emplace(type->type, type);
    const int idx = type->structIndex;
    // Each component goes into exactly one of relationTypes and nonRelationComponents.
    if (type->isRelation) {
      schema->relationTypes.Add(idx);
      if (type->relationKeyIsEntity) schema->linkRelations.Add(idx);
    } else {
      schema->nonRelationComponents.Add(idx);
    }
    if (type->indexed) {
      schema->indexedComponents.Add(idx);
      // Nested in the indexed branch, so linkComponents is a subset of indexedComponents.
      if (type->indexValueIsEntity) schema->linkComponents.Add(idx);
    }
  }
  for (size_t i = 1; i < schema->tags.size(); ++i) {
    TagType* tag = schema->tags[i];
    // A repeated tag name only warns: lookup by name finds the first tag, while each tag is still
    // entered by type below.
    auto [it, inserted] = schema->tagTypeByName.emplace(tag->tagName, tag);
    if (!inserted) {
      std::fputs(("warning: Duplicate tag name: '" + tag->tagName + "' for: " + tag->name +
                  ". Add unique [TagName()] attribute.\n").c_str(), stdout);
    }
    schema->tagTypeByType.emplace(tag->type, tag);
  }

  std::vector<ComponentType*> byName(schema->components.begin() + 1, schema->components.end());
  // Stable, so types with equal names keep their struct index order. nameSortOrder then counts
  // from 0, unlike the indexes.
  std::stable_sort(byName.begin(), byName.end(),
                   [](const ComponentType* a, const ComponentType* b) { return a->name < b->name; });
  for (size_t i = 0; i < byName.size(); ++i) byName[i]->nameSortOrder = static_cast<int32_t>(i);
  std::vector<TagType*> tagsByName(schema->tags.begin() + 1, schema->tags.end());
  std::stable_sort(tagsByName.begin(), tagsByName.end(),
                   [](const TagType* a, const TagType* b) { return a->name < b->name; });
  for (size_t i = 0; i < tagsByName.size(); ++i) tagsByName[i]->nameSortOrder = static_cast<int32_t>(i);

  // Comes last because other threads can read the schema from here on. Set checks again for an
  // existing schema and throws if one was published meanwhile.
  EntitySchemaHolder::Set(std::move(schema), EntitySchemaSource::RegisteredTypes);
  // The local pointer was moved away, so the reference is fetched from the holder.
  return EntitySchemaHolder::Schema();
}

// The callbacks keep the bare aot pointer, but Initialize runs the sealing before it returns, so
// the registrar only has to outlive this call.
const EntitySchema& SchemaBootstrap::InitializeFromRegisteredTypes(TypeRegistrar* aot) {
  if (aot == nullptr) throw ArgumentNullException("aot");
  return EntitySchemaHolder::Initialize(
      EntitySchemaSource::RegisteredTypes, [aot] { return aot->DescribeRegisteredTypes(); },
      [aot] { aot->CreateSchema(); });
}

// Never returns normally: it throws AlreadyCreated when a schema exists and NotSupportedException
// otherwise.
const EntitySchema& SchemaBootstrap::InitializeFromLoadedAssemblies() {
  if (EntitySchemaHolder::TryGetSchema()) {
    throw EntitySchemaHolder::AlreadyCreated(EntitySchemaSource::LoadedAssemblies);
  }
  throw NotSupportedException("Operation is not supported on this platform.");
}

}  // namespace Halyard::Relay::Ecs
