#include "server/persistence/savable_jobs.hpp"

#include "server/persistence/save_format.hpp"

#include <thread>

#include "native/errors.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;

std::optional<PersistentId> tryParsePersistentId(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  try {
    return PersistentId::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::string persistentIdText(const PersistentId& id) {
  return id.Value.toString('N');
}

void requireOwnerThread(const Api::ECS::Worlds::Store& world) {
  const auto owner = world.OwnerThread();
  if (!owner || *owner != std::this_thread::get_id()) {
    throw InvalidOperationException("Store can only be accessed from the thread it was created on.");
  }
}

SavableComponentJobRegistry::SavableComponentJobRegistry(
    SavableComponentRegistry& types, const std::vector<ISavableComponentJobRegistration*>& registrations) {
  for (ISavableComponentJobRegistration* registration : registrations) registration->Register(*this, types);
}

void SavableComponentJobRegistry::RegisterJob(std::unique_ptr<ISavableComponentJob> job) {
  if (!job) throw ArgumentNullException("job");
  std::string name(job->SaveName());
  if (byName_.contains(name)) throw InvalidOperationException("Save name '" + name + "' is already registered.");
  byName_.emplace(std::move(name), job.get());
  ordered_.push_back(job.get());
  owned_.push_back(std::move(job));
}

const ISavableComponentJob* SavableComponentJobRegistry::Find(std::string_view saveName) const {
  const auto it = byName_.find(std::string(saveName));
  return it == byName_.end() ? nullptr : it->second;
}

void DefaultSavableComponentJobRegistration::Register(SavableComponentJobRegistry& jobs,
                                                      SavableComponentRegistry& types) {
  RegisterJobsCallback callback(jobs);
  types.Accept(callback);
}

void DefaultSavableComponentJobRegistration::RegisterJobsCallback::AcceptComponent(ComponentRegistryBase&,
                                                                                   const TypeOps& type,
                                                                                   const void*) {
  if (!type.makeSavableJob) {
    throw InvalidOperationException("Component " + std::string(type.name) + " is registered as savable but has no " +
                                    "save members.");
  }
  jobs_->RegisterJob(type.makeSavableJob());
}

void DefaultSavableComponentJobRegistration::RegisterJobsCallback::AcceptModComponent(ComponentRegistryBase&,
                                                                                      const std::string& typeFullName,
                                                                                      const Ecs::ModComponentInfo&) {
  throw NotSupportedException(
      "AcceptModComponent is not supported here: mod components are not savable yet. Offending component: " +
      typeFullName + ".");
}

void InScopeSavableComponentJobRegistration::Register(SavableComponentJobRegistry& jobs, SavableComponentRegistry&) {
  jobs.RegisterJob(std::make_unique<InScopeSavableComponentJob>(*manager_));
}

Ecs::TypeId InScopeSavableComponentJob::Component() const { return Ecs::typeIdOf<InScopeComponent>(); }

bool InScopeSavableComponentJob::Has(const Ecs::Entity& entity) const { return entity.HasComponent<InScopeComponent>(); }

bool InScopeSavableComponentJob::TryWrite(const Ecs::Entity& entity, Core::JsonWriter& writer,
                                          ISaveWriteContext& context) const {
  auto* server = dynamic_cast<IServerSaveWriteContext*>(&context);
  if (!server) throw InvalidOperationException("The InScope job writes only through a server save context.");
  writer.writeStartObject();
  writer.writePropertyName("kind");
  InScopeComponent link;
  if (!entity.TryGetComponent(link)) {
    writer.writeStringValue("global");
  } else {
    const SavePartition& partition = server->Partition();
    const bool own = !partition.IsPlayer() || server->Resolver().Resolve(link.Scope, nullptr) == partition;
    if (own) {
      writer.writeStringValue("entity");
      writer.writePropertyName("ref");
      server->WriteEntityRef(writer, link.Scope);
    } else {
      writer.writeStringValue("server");
    }
  }
  writer.writeEndObject();
  return true;
}

bool InScopeSavableComponentJob::Read(const Ecs::Entity& entity, const Core::JsonElement& value,
                                      ISaveLoadContext& context) const {
  auto* server = dynamic_cast<IServerSaveLoadContext*>(&context);
  if (!server) throw InvalidOperationException("The InScope job reads only through a server load context.");
  const std::string kind = readSaveString(value.getProperty("kind"));
  std::optional<Ecs::Entity> target;
  if (kind == "server") {
    target = server->ServerScope();
  } else if (kind == "entity") {
    target = server->ReadEntityRef(value.getProperty("ref"));
  }
  if (target && (!target->Store() || !target->IsAlive())) target.reset();
  if (!target) return true;
  try {
    manager_->MoveToScope(entity, target);
  } catch (const InvalidOperationException&) {
    server->Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::InvalidSavedScope, persistentIdOf(entity), entity.Id,
                    std::string(Name)});
  }
  return true;
}

Ecs::Entity SavableEntityFactory::Create(ArchetypeId archetype, const PersistentId& id,
                                         std::optional<Ecs::Entity> scope) {
  const PersistentIdComponent persistent{id};
  if (world_->IsReplicated(archetype)) {
    return manager_
        ->CreateNetworkedEntity(
            archetype,
            [&](Ecs::CreateEntityBatch& batch) {
              if (configure_) {
                Api::ECS::Worlds::EntityBuilder builder(batch);
                configure_(builder);
              }
              batch.Add(persistent);
            },
            scope, owner_)
        .first;
  }
  return world_->CreateEntity(
      archetype, [&](Api::ECS::Worlds::EntityBuilder& builder) { builder.Add(persistent); }, true);
}

}  // namespace Halyard::Relay::Persistence
