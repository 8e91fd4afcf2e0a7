/*
 * Rebuilds saved entities in a live store by walking one parsed document twice: the first walk
 * creates an entity for each record whose id is not yet live, the second feeds the record's
 * component data to the matching jobs. Both walks share a SaveLoadContext; the first fills its
 * record tables and the second reads them by position, so the create step has to come first, on
 * the same document. EntitySaveLoader::Run keeps that order and removes the created entities when
 * either walk throws. Problems a load can survive become diagnostics in the context, while the
 * others are exceptions.
 */
#include "server/persistence/entity_save_loader.hpp"

#include <exception>
#include <string>

#include "native/errors.hpp"
#include "server/persistence/savable_jobs.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;

namespace {

// The result can hold none, one or several entities: IsLive is content with one or more,
// ResolveFromWorld insists on exactly one.
Ecs::Entities worldEntitiesWith(Api::ECS::Worlds::Store& world, const PersistentId& id) {
  return Ecs::IndexExtensions::ComponentIndex<PersistentIdComponent>(world.GetEntityStore())[id];
}

}  // namespace

SaveTypeDictionary SaveReaderHelpers::ReadHeader(ISaveDecoder& reader) {
  // Layer and version are read and dropped, so nothing here depends on their values; the reads
  // stay for the decoder's checks.
  reader.Name("layer");
  (void)reader.ReadByte();
  reader.Name("version");
  (void)reader.ReadUInt16();
  reader.Name("types");
  reader.BeginArray();
  std::vector<std::string> names;
  while (reader.HasMoreElements()) names.push_back(reader.ReadString());
  reader.EndArray();
  // Records refer to types by position in this list, so the order read is kept; a name listed
  // twice makes FromNames throw.
  return SaveTypeDictionary::FromNames(std::move(names));
}

// The callback runs inside the record's open object with "id" already read. It must leave that
// object as the top frame, because EndObject closes it here.
void SaveReaderHelpers::ReadRecords(ISaveDecoder& reader,
                                    const std::function<void(std::int32_t, const PersistentId&)>& callback) {
  reader.Name("entities");
  reader.BeginArray();
  for (std::int32_t index = 0; reader.HasMoreElements(); ++index) {
    reader.BeginObject();
    reader.Name("id");
    const PersistentId id = tryParsePersistentId(reader.ReadString()).value_or(PersistentId());
    callback(index, id);
    reader.EndObject();
  }
  reader.EndArray();
}

// Selecting each member by name is the whole check; neither value is read.
void SaveReaderHelpers::SkipRecordBody(ISaveDecoder& reader) {
  reader.Name("archetype");
  reader.Name("components");
}

// The services, the factory and the reader are kept as pointers, so they must outlive the context;
// the scope and the partition are held by value.
SaveLoadContext::SaveLoadContext(const Services& services, ISavableEntityFactory& factory, ISaveDecoder& reader,
                                 std::optional<Ecs::Entity> serverScope, SavePartition partition)
    : services_{&services.World, &services.Entities, &services.Resolver, &services.Jobs},
      factory_(&factory),
      reader_(&reader),
      serverScope_(serverScope),
      partition_(std::move(partition)) {}

// Asks this load's own map first, then the store's index. When one save holds the same id twice,
// the second record finds the first one's entity here and counts as a duplicate. A mapped entity
// that has died does not settle the answer, so the index is still asked.
bool SaveLoadContext::IsLive(const PersistentId& id) const {
  const auto it = EntityMap.find(id);
  if (it != EntityMap.end() && it->second.IsAlive()) return true;
  return worldEntitiesWith(*services_.World, id).Count() > 0;
}

std::optional<Ecs::Entity> SaveLoadContext::ResolveFromWorld(const PersistentId& id) const {
  const Ecs::Entities holders = worldEntitiesWith(*services_.World, id);
  // Several holders are as useless as none, since nothing tells which one is meant.
  if (holders.Count() != 1) return std::nullopt;
  const Ecs::Entity entity = holders[0];
  if (!entity.IsAlive()) return std::nullopt;
  // An entity without a partition, or in one this load cannot see, is treated as not found.
  // SaveWriteContext::ResolveEntityRef applies the same visibility test before it keeps a
  // reference.
  const std::optional<SavePartition> partition = services_.Resolver->Resolve(entity, nullptr);
  if (!partition || !isVisibleFrom(*partition, partition_)) return std::nullopt;
  return entity;
}

// Null has two meanings: an empty or unparsable id gives it silently, as that is no reference at
// all, while an id with no usable holder is reported first. Entities of this load win over those
// of the world.
std::optional<Ecs::Entity> SaveLoadContext::ReadEntityRef(const Core::JsonElement& value) {
  // Conversion and parse stay in one statement, so that a view of a temporary string would remain
  // valid until the parse is done.
  const std::optional<PersistentId> id =
      tryParsePersistentId(value.isString() ? value.getString() : std::string_view(readSaveString(value)));
  if (!id || id->isEmpty()) return std::nullopt;
  const auto own = EntityMap.find(*id);
  if (own != EntityMap.end() && own->second.IsAlive()) return own->second;
  if (auto found = ResolveFromWorld(*id)) return found;
  Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::UnresolvedEntityReference, *id, std::nullopt, std::nullopt});
  return std::nullopt;
}

namespace {

// The record's "id" as a persistent id; all zero for text that is none (JSON null included).
PersistentId recordIdOf(const Core::JsonElement& record) {
  const Core::JsonElement value = record.getProperty("id");
  if (value.isString()) return tryParsePersistentId(value.getString()).value_or(PersistentId());
  return tryParsePersistentId(readSaveString(value)).value_or(PersistentId());
}

// The scope that the record's one "InScope" link names, when pass 1 can already tell it: the server
// scope, or an entity of this load created earlier or of the world, alive and a scope. None for
// anything else (no link, several, a forward reference, malformed data): pass 2 then moves the
// entity as it reads the link, and reports what there is to report. Never throws and never reports.
std::optional<Ecs::Entity> knownScopeOf(const Core::JsonElement& components, const std::vector<bool>& inScopeTypes,
                                        SaveLoadContext& context) noexcept {
  // An error from the element calls ends as "no known scope"; without the catch-all it would leave
  // a noexcept function and terminate the process.
  try {
    if (!components.isArray()) return std::nullopt;
    std::optional<Core::JsonElement> link;
    for (const Core::JsonElement component : components.elements()) {
      if (!component.isObject()) return std::nullopt;
      const auto type = component.tryGetProperty("type");
      if (!type || !type->isInteger()) return std::nullopt;
      const std::int64_t index = type->getInt64();
      // An index outside the table is passed over, as the fill step deals with it. When the table
      // is empty, because the name belongs to another job, every component is passed over and the
      // result is none.
      if (index < 0 || static_cast<std::uint64_t>(index) >= inScopeTypes.size() ||
          !inScopeTypes[static_cast<std::size_t>(index)]) {
        continue;
      }
      // The scan goes on after the first link for this test: a second one withdraws the answer.
      if (link) return std::nullopt;
      link = component.tryGetProperty("data");
      if (!link || !link->isObject()) return std::nullopt;
    }
    if (!link) return std::nullopt;
    const auto kind = link->tryGetProperty("kind");
    if (!kind || !kind->isString()) return std::nullopt;
    std::optional<Ecs::Entity> target;
    if (kind->getString() == "server") {
      target = context.ServerScope();
    } else if (kind->getString() == "entity") {
      const auto ref = link->tryGetProperty("ref");
      if (!ref || !ref->isString()) return std::nullopt;
      const std::optional<PersistentId> id = tryParsePersistentId(ref->getString());
      if (!id || id->isEmpty()) return std::nullopt;
      const auto own = context.EntityMap.find(*id);
      if (own != context.EntityMap.end() && own->second.IsAlive()) {
        target = own->second;
      } else {
        // ReadEntityRef would make the same lookups but report a miss, and a link to a later
        // record is no error at this point.
        target = context.ResolveFromWorld(*id);
      }
    }
    // These checks cover the server scope too, which the caller supplied and nothing has tested
    // yet. A kind other than the two above arrives here without a target.
    if (!target || !target->Store() || !target->IsAlive() || !target->HasTag<ScopeEntityTag>()) return std::nullopt;
    return target;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Both passes walk the records as elements of the parsed document, in the reader's order and with
// its errors: the reader's frames would only wrap the same element calls.
void CreateEntitiesLoadStep::Execute(SaveLoadContext& context) {
  ISaveDecoder& reader = context.Reader();
  reader.BeginObject();
  const SaveTypeDictionary types = SaveReaderHelpers::ReadHeader(reader);
  // Archetype ids by type index, looked up on first use, and whether their entities may be created
  // in their scope: replicated archetypes (the factory places only those) that are no scope.
  std::vector<std::optional<Api::ECS::Worlds::ArchetypeId>> archetypes(types.Names().size());
  std::vector<bool> placeable(types.Names().size());
  // The type indices that name the "InScope" job; none when another job has taken its name.
  std::vector<bool> inScopeTypes;
  if (dynamic_cast<const InScopeSavableComponentJob*>(context.Jobs().Find(InScopeSavableComponentJob::Name))) {
    inScopeTypes.resize(types.Names().size());
    for (std::size_t i = 0; i < inScopeTypes.size(); ++i)
      inScopeTypes[i] = types.Names()[i] == InScopeSavableComponentJob::Name;
  }
  // Position n in these tables must mean record n, so they start empty. EntityMap, Created and
  // Skipped are not cleared and keep what the context already held.
  context.RecordEntities.clear();
  context.RecordIds.clear();
  context.RecordComponents.clear();
  reader.Name("entities");
  // The array is taken as an element and never entered in the reader, which is why EndObject at
  // the bottom closes the root directly.
  const Core::JsonElement records = reader.Current();
  // One record, one entity at most: the tables are sized once instead of rehashed as they fill.
  const std::size_t count = records.arrayLength();
  context.EntityMap.reserve(context.EntityMap.size() + count);
  context.Created.reserve(context.Created.size() + count);
  context.RecordEntities.reserve(count);
  context.RecordIds.reserve(count);
  context.RecordComponents.reserve(count);
  std::int32_t index = 0;
  for (const Core::JsonElement record : records.elements()) {
    const PersistentId id = recordIdOf(record);
    // Whichever branch a record takes, it adds one item to each of RecordEntities, RecordIds and
    // RecordComponents. Leave one out and the fill step pairs later records with the wrong entity.
    if (context.IsLive(id)) {
      // A taken id is no error: the existing entity stays as it is and the saved components are
      // ignored. The record's members are still looked up, so a record that lacks one fails the
      // load here too.
      context.Skipped.insert(index);
      context.Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::DuplicatePersistentId, id, std::nullopt,
                      std::nullopt});
      (void)record.getProperty("archetype");
      context.RecordComponents.push_back(record.getProperty("components"));
      context.RecordEntities.emplace_back();
      context.RecordIds.push_back(id);
      ++index;
      continue;
    }
    const std::int32_t archetypeIndex = record.getProperty("archetype").getInt32();
    const std::string* name = types.NameAt(archetypeIndex);
    if (!name) {
      throw InvalidOperationException("Save references archetype index " + std::to_string(archetypeIndex) +
                                      ", which is not registered.");
    }
    // The lookup runs once per archetype index. The placeable flag is set in the same branch, so
    // its initial false is no answer until this block has been passed.
    auto& archetype = archetypes[static_cast<std::size_t>(archetypeIndex)];
    if (!archetype) {
      Api::ECS::Worlds::ArchetypeId found;
      if (!context.World().TryGetArchetypeId(*name, found)) {
        throw InvalidOperationException("Save references archetype index " + std::to_string(archetypeIndex) +
                                        ", which is not registered.");
      }
      archetype = found;
      placeable[static_cast<std::size_t>(archetypeIndex)] =
          context.World().IsReplicated(found) &&
          !context.World().ArchetypeTags(found).Has(Ecs::TagInfo<ScopeEntityTag>::Index());
    }
    const Core::JsonElement components = record.getProperty("components");
    // Created straight in its scope, the entity changes archetype once instead of twice; pass 2
    // then finds it there and leaves it.
    const std::optional<Ecs::Entity> scope = placeable[static_cast<std::size_t>(archetypeIndex)]
                                                 ? knownScopeOf(components, inScopeTypes, context)
                                                 : std::nullopt;
    const Ecs::Entity entity = context.Factory().Create(*archetype, id, scope);
    // IsLive lets an id through when its mapped entity is dead and the world has no holder, so an
    // old entry is replaced rather than kept.
    context.EntityMap.insert_or_assign(id, entity);
    // Listed as soon as it exists, because Run deletes only what is in Created when a later record
    // fails.
    context.Created.push_back(entity);
    context.RecordEntities.push_back(entity);
    context.RecordIds.push_back(id);
    context.RecordComponents.push_back(components);
    ++index;
  }
  reader.EndObject();
}

void FillComponentsLoadStep::Execute(SaveLoadContext& context) {
  ISaveDecoder& reader = context.Reader();
  reader.BeginObject();
  const SaveTypeDictionary types = SaveReaderHelpers::ReadHeader(reader);
  // Jobs by type index, found once per document rather than once per component.
  std::vector<const ISavableComponentJob*> jobs(types.Names().size());
  // A name without a job leaves a null here; components of that type are then reported and passed
  // over, and the load goes on.
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i] = context.Jobs().Find(types.Names()[i]);
  reader.Name("entities");
  const Core::JsonElement records = reader.Current();
  const std::size_t count = records.arrayLength();
  // An upper bound for the reservation, since components that no job takes are counted as well.
  // Two created records with 3 and 2 components add 5; if one component is refused, only 4 entries
  // follow. Skipped records have a null entity and add nothing.
  std::size_t restored = context.Restored.size();
  for (std::size_t i = 0; i < context.RecordComponents.size() && i < count; ++i) {
    const Core::JsonElement& components = context.RecordComponents[i];
    if (!context.RecordEntities[i].IsNull() && components.isArray()) restored += components.arrayLength();
  }
  context.Restored.reserve(restored);
  std::int32_t index = 0;
  for (const Core::JsonElement record : records.elements()) {
    const auto at = static_cast<std::size_t>(index);
    // False when the first pass left no entry for this position, as on a context it has not
    // filled. The id is then read from the record itself, and EntityMap.at throws if the map lacks
    // it.
    const bool known = at < context.RecordEntities.size();
    const PersistentId id = known ? context.RecordIds[at] : recordIdOf(record);
    // Skipped holds positions counted by the create step, so both loops have to advance the index
    // for every record, skipped ones included.
    if (!context.Skipped.empty() && context.Skipped.contains(index)) {
      if (!known) {
        (void)record.getProperty("archetype");
        (void)record.getProperty("components");
      }
      ++index;
      continue;
    }
    const Ecs::Entity entity = known ? context.RecordEntities[at] : context.EntityMap.at(id);
    // Pass 1 has selected "archetype" and "components" of every record it walked.
    Core::JsonElement components;
    if (known) {
      components = context.RecordComponents[at];
    } else {
      (void)record.getProperty("archetype");
      components = record.getProperty("components");
    }
    for (const Core::JsonElement component : components.elements()) {
      const std::int32_t type = component.getProperty("type").getInt32();
      const std::uint16_t version = component.getProperty("version").getUInt16();
      const Core::JsonElement data = component.getProperty("data");
      const ISavableComponentJob* job =
          type >= 0 && static_cast<std::size_t>(type) < jobs.size() ? jobs[static_cast<std::size_t>(type)] : nullptr;
      readComponentWith(job, types, type, version, data, context, id, entity);
    }
    ++index;
  }
  reader.EndObject();
}

void FillComponentsLoadStep::readComponentWith(const ISavableComponentJob* job, const SaveTypeDictionary& types,
                                               std::int32_t type, std::uint16_t version,
                                               const Core::JsonElement& data, SaveLoadContext& context,
                                               const PersistentId& id, const Ecs::Entity& entity) {
  // Evaluated only when a diagnostic needs it. An index outside the table still gets a readable
  // name: type 7 in a table of 5 names is shown as "#7".
  const auto name = [&] {
    const std::string* tableName = types.NameAt(type);
    return tableName ? *tableName : "#" + std::to_string(type);
  };
  if (!job) {
    context.Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::UnknownComponentType, id, std::nullopt, name()});
    return;
  }
  // A job learns the version from the context, not from an argument, so it is set before each
  // Read; otherwise the job would see that of the preceding component.
  context.SetComponentVersion(version);
  // A false result costs only this component, which is reported. An exception from the job is not
  // caught here and ends the whole load.
  if (job->Read(entity, data, context)) {
    context.Restored.push_back({entity, job->Component()});
  } else {
    context.Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::ComponentNotOnArchetype, id, std::nullopt, name()});
  }
}

// Does for one component, through the reader's frames, what Execute does on elements. The reader
// must stand on the component's object, and the job is looked up by name on each call instead of
// through a table.
void FillComponentsLoadStep::ReadComponent(ISaveDecoder& reader, const SaveTypeDictionary& types,
                                           SaveLoadContext& context, const PersistentId& id,
                                           const Ecs::Entity& entity) {
  reader.BeginObject();
  reader.Name("type");
  const std::int32_t type = reader.ReadInt32();
  reader.Name("version");
  const std::uint16_t version = reader.ReadUInt16();
  const std::string* tableName = types.NameAt(type);
  reader.Name("data");
  readComponentWith(tableName ? context.Jobs().Find(*tableName) : nullptr, types, type, version, reader.Current(),
                    context, id, entity);
  reader.EndObject();
}

SaveLoadResult EntitySaveLoader::Run(SaveLoadContext& context) {
  // Stands outside the try block, so a call from the wrong thread throws without touching any
  // entity.
  requireOwnerThread(context.World());
  try {
    context.Reader().Reset();
    CreateEntitiesLoadStep::Execute(context);
    context.Reader().Reset();
    FillComponentsLoadStep::Execute(context);
  } catch (...) {
    // Members before their scopes; one at a time, since deleting one may take others with it.
    for (auto it = context.Created.rbegin(); it != context.Created.rend(); ++it) {
      if (!it->IsAlive()) continue;
      try {
        context.Entities().DeleteEntities({*it}, true);
      } catch (...) {
        // The load's own error is the one to report.
      }
    }
    // The context outlives the exception and must not go on offering deleted entities. Skipped and
    // the diagnostics are left alone, so the reports gathered before the error are still there.
    context.Created.clear();
    context.EntityMap.clear();
    context.RecordEntities.clear();
    context.RecordIds.clear();
    context.RecordComponents.clear();
    context.Restored.clear();
    throw;
  }
  // Created and Restored are copied, so the context still holds both after a successful load.
  return {context.Created, context.Restored, context.Diagnostics().Take()};
}

}  // namespace Halyard::Relay::Persistence
