#include "server/persistence/entity_save_loader.hpp"

#include <exception>
#include <string>

#include "native/errors.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/store/ecs/value_index.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;

namespace {

Ecs::Entities worldEntitiesWith(Api::ECS::Worlds::Store& world, const PersistentId& id) {
  return Ecs::IndexExtensions::ComponentIndex<PersistentIdComponent>(world.GetEntityStore())[id];
}

}  // namespace

SaveTypeDictionary SaveReaderHelpers::ReadHeader(ISaveDecoder& reader) {
  reader.Name("layer");
  (void)reader.ReadByte();
  reader.Name("version");
  (void)reader.ReadUInt16();
  reader.Name("types");
  reader.BeginArray();
  std::vector<std::string> names;
  while (reader.HasMoreElements()) names.push_back(reader.ReadString());
  reader.EndArray();
  return SaveTypeDictionary::FromNames(std::move(names));
}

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

void SaveReaderHelpers::SkipRecordBody(ISaveDecoder& reader) {
  reader.Name("archetype");
  reader.Name("components");
}

SaveLoadContext::SaveLoadContext(const Services& services, ISavableEntityFactory& factory, ISaveDecoder& reader,
                                 std::optional<Ecs::Entity> serverScope, SavePartition partition)
    : services_{&services.World, &services.Entities, &services.Resolver, &services.Jobs},
      factory_(&factory),
      reader_(&reader),
      serverScope_(serverScope),
      partition_(std::move(partition)) {}

bool SaveLoadContext::IsLive(const PersistentId& id) const {
  const auto it = EntityMap.find(id);
  if (it != EntityMap.end() && it->second.IsAlive()) return true;
  return worldEntitiesWith(*services_.World, id).Count() > 0;
}

std::optional<Ecs::Entity> SaveLoadContext::ResolveFromWorld(const PersistentId& id) const {
  const Ecs::Entities holders = worldEntitiesWith(*services_.World, id);
  if (holders.Count() != 1) return std::nullopt;
  const Ecs::Entity entity = holders[0];
  if (!entity.IsAlive()) return std::nullopt;
  const std::optional<SavePartition> partition = services_.Resolver->Resolve(entity, nullptr);
  if (!partition || !isVisibleFrom(*partition, partition_)) return std::nullopt;
  return entity;
}

std::optional<Ecs::Entity> SaveLoadContext::ReadEntityRef(const Core::JsonElement& value) {
  const std::optional<PersistentId> id = tryParsePersistentId(readSaveString(value));
  if (!id || id->isEmpty()) return std::nullopt;
  const auto own = EntityMap.find(*id);
  if (own != EntityMap.end() && own->second.IsAlive()) return own->second;
  if (auto found = ResolveFromWorld(*id)) return found;
  Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::UnresolvedEntityReference, *id, std::nullopt, std::nullopt});
  return std::nullopt;
}

void CreateEntitiesLoadStep::Execute(SaveLoadContext& context) {
  ISaveDecoder& reader = context.Reader();
  reader.BeginObject();
  const SaveTypeDictionary types = SaveReaderHelpers::ReadHeader(reader);
  SaveReaderHelpers::ReadRecords(reader, [&](std::int32_t index, const PersistentId& id) {
    if (context.IsLive(id)) {
      context.Skipped.insert(index);
      context.Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::DuplicatePersistentId, id, std::nullopt,
                      std::nullopt});
      SaveReaderHelpers::SkipRecordBody(reader);
      return;
    }
    reader.Name("archetype");
    const std::int32_t archetypeIndex = reader.ReadInt32();
    const std::string* name = types.NameAt(archetypeIndex);
    Api::ECS::Worlds::ArchetypeId archetype;
    if (!name || !context.World().TryGetArchetypeId(*name, archetype)) {
      throw InvalidOperationException("Save references archetype index " + std::to_string(archetypeIndex) +
                                      ", which is not registered.");
    }
    const Ecs::Entity entity = context.Factory().Create(archetype, id, std::nullopt);
    context.EntityMap.insert_or_assign(id, entity);
    context.Created.push_back(entity);
    reader.Name("components");
  });
  reader.EndObject();
}

void FillComponentsLoadStep::Execute(SaveLoadContext& context) {
  ISaveDecoder& reader = context.Reader();
  reader.BeginObject();
  const SaveTypeDictionary types = SaveReaderHelpers::ReadHeader(reader);
  SaveReaderHelpers::ReadRecords(reader, [&](std::int32_t index, const PersistentId& id) {
    if (context.Skipped.contains(index)) {
      SaveReaderHelpers::SkipRecordBody(reader);
      return;
    }
    const Ecs::Entity entity = context.EntityMap.at(id);
    reader.Name("archetype");
    reader.Name("components");
    reader.BeginArray();
    while (reader.HasMoreElements()) ReadComponent(reader, types, context, id, entity);
    reader.EndArray();
  });
  reader.EndObject();
}

void FillComponentsLoadStep::ReadComponent(ISaveDecoder& reader, const SaveTypeDictionary& types,
                                           SaveLoadContext& context, const PersistentId& id,
                                           const Ecs::Entity& entity) {
  reader.BeginObject();
  reader.Name("type");
  const std::int32_t type = reader.ReadInt32();
  reader.Name("version");
  const std::uint16_t version = reader.ReadUInt16();
  const std::string* tableName = types.NameAt(type);
  const std::string name = tableName ? *tableName : "#" + std::to_string(type);
  reader.Name("data");
  const ISavableComponentJob* job = tableName ? context.Jobs().Find(name) : nullptr;
  if (job) {
    context.SetComponentVersion(version);
    if (job->Read(entity, reader.Current(), context)) {
      context.Restored.push_back({entity, job->Component()});
    } else {
      context.Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::ComponentNotOnArchetype, id, std::nullopt, name});
    }
  } else {
    context.Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::UnknownComponentType, id, std::nullopt, name});
  }
  reader.EndObject();
}

SaveLoadResult EntitySaveLoader::Run(SaveLoadContext& context) {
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
    context.Created.clear();
    context.EntityMap.clear();
    context.Restored.clear();
    throw;
  }
  return {context.Created, context.Restored, context.Diagnostics().Take()};
}

}  // namespace Halyard::Relay::Persistence
