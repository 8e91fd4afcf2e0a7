/*
 * Converts persistent ids to and from text, gathers the savable component jobs under their save
 * names, carries an entity's scope link through save and load, and creates entities for a loaded
 * save. Registrations run inside the registry's constructor and hand it jobs, which it owns and
 * exposes in registration order. On save, an entity's link is first reduced to a small plain
 * value, then either written at once or kept in a captured list to be written later by index. On
 * load, the saved kind is turned back into a live target entity and the networked entity manager
 * does the move.
 */
#include "server/persistence/savable_jobs.hpp"

#include "server/persistence/save_format.hpp"

#include <array>
#include <thread>

#include "native/errors.hpp"
#include "server/replication/sync/networked_entity_manager.hpp"
#include "server/replication/sync/networked_entity_types.hpp"

namespace Halyard::Relay::Persistence {

using Api::ECS::Components::PersistentIdComponent;

namespace {

// Text position of each GUID byte: the first three groups little-endian, the last eight as stored.
constexpr std::size_t kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Returns -1 for anything but a hex digit, which the parser tests with `< 0`. Both cases are
// accepted, so "AB" and "ab" parse alike.
int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts exactly 32 hex digits, without hyphens or braces; anything else yields none. Text
// "00112233445566778899aabbccddeeff" is stored as bytes 33 22 11 00 55 44 77 66 88 99 and so on,
// because the first digit pair goes to byte 3.
std::optional<PersistentId> tryParsePersistentId(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[kTextOrder[i]] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return PersistentId(Core::Guid(bytes));
}

// The inverse of `tryParsePersistentId`: both go through `kTextOrder`, so a change to one must be
// matched in the other. Digits come out in lower case, and no terminating null is written.
void persistentIdDigits(const PersistentId& id, char (&out)[32]) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto& bytes = id.Value.bytes();
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t v = bytes[kTextOrder[i]];
    out[2 * i] = kHex[v >> 4];
    out[2 * i + 1] = kHex[v & 0x0F];
  }
}

std::string persistentIdText(const PersistentId& id) {
  char digits[32];
  persistentIdDigits(id, digits);
  // The length is passed explicitly because `digits` has no terminating null.
  return std::string(digits, sizeof digits);
}

void requireOwnerThread(const Api::ECS::Worlds::Store& world) {
  // A store that reports no owner thread is refused just like a call from the wrong thread.
  const auto owner = world.OwnerThread();
  if (!owner || *owner != std::this_thread::get_id()) {
    throw InvalidOperationException("Store can only be accessed from the thread it was created on.");
  }
}

// A registration that throws ends construction, so no registry with only part of its jobs comes
// into being.
SavableComponentJobRegistry::SavableComponentJobRegistry(
    SavableComponentRegistry& types, const std::vector<ISavableComponentJobRegistration*>& registrations) {
  for (ISavableComponentJobRegistration* registration : registrations) registration->Register(*this, types);
}

void SavableComponentJobRegistry::RegisterJob(std::unique_ptr<ISavableComponentJob> job) {
  if (!job) throw ArgumentNullException("job");
  // The name is copied into a string of its own, since the map needs an owned key.
  std::string name(job->SaveName());
  if (byName_.contains(name)) throw InvalidOperationException("Save name '" + name + "' is already registered.");
  // The map and the ordered list hold plain pointers into `owned_`. They stay valid when that
  // vector grows, as only the owning pointers move, not the jobs.
  byName_.emplace(std::move(name), job.get());
  ordered_.push_back(job.get());
  owned_.push_back(std::move(job));
}

// Null for a name no job was registered under.
const ISavableComponentJob* SavableComponentJobRegistry::Find(std::string_view saveName) const {
  const auto it = byName_.find(std::string(saveName));
  return it == byName_.end() ? nullptr : it->second;
}

// The job order is the order in which `types` visits its components, since the callback registers
// each one as it is visited.
void DefaultSavableComponentJobRegistration::Register(SavableComponentJobRegistry& jobs,
                                                      SavableComponentRegistry& types) {
  RegisterJobsCallback callback(jobs);
  types.Accept(callback);
}

void DefaultSavableComponentJobRegistration::RegisterJobsCallback::AcceptComponent(ComponentRegistryBase&,
                                                                                   const TypeOps& type,
                                                                                   const void*) {
  // Checked while registering, so a component type without a job factory stops the registry from
  // being built.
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

namespace {

enum class LinkKind : std::uint8_t { Global, Entity, Server };

struct ScopeLink {
  LinkKind Kind = LinkKind::Global;
  PersistentId Ref;  // Entity only; all zero for a dropped reference
};

IServerSaveWriteContext& serverWriteContext(ISaveWriteContext& context) {
  auto* server = dynamic_cast<IServerSaveWriteContext*>(&context);
  if (!server) throw InvalidOperationException("The InScope job writes only through a server save context.");
  return *server;
}

// Without an `InScopeComponent` the link is Global. Outside a player partition the scope is
// referenced directly, and the resolver is not asked. In a player's save the scope must resolve to
// that same partition; otherwise the link is Server and carries no reference, so
// `ResolveEntityRef` is not called for it.
ScopeLink scopeLinkOf(const Ecs::Entity& entity, IServerSaveWriteContext& server) {
  InScopeComponent link;
  if (!entity.TryGetComponent(link)) return {};
  const SavePartition& partition = server.Partition();
  const bool own = !partition.IsPlayer() || server.Resolver().Resolve(link.Scope, nullptr) == partition;
  if (!own) return {LinkKind::Server, {}};
  return {LinkKind::Entity, server.ResolveEntityRef(link.Scope)};
}

void writeScopeLink(Core::JsonWriter& writer, const ScopeLink& link) {
  writer.writeStartObject();
  writer.writePropertyName("kind");
  switch (link.Kind) {
    case LinkKind::Global: writer.writeStringValue("global"); break;
    case LinkKind::Server: writer.writeStringValue("server"); break;
    case LinkKind::Entity: {
      writer.writeStringValue("entity");
      char digits[32];
      persistentIdDigits(link.Ref, digits);
      writer.writeString("ref", std::string_view(digits, sizeof digits));
      break;
    }
  }
  writer.writeEndObject();
}

// Links in capture order: `Write` takes the position at which `TryCapture` appended the link, and
// does not check it.
struct ScopeLinks final : ISavedValues {
  std::vector<ScopeLink> Links;
  void Write(std::size_t index, Core::JsonWriter& writer) const override { writeScopeLink(writer, Links[index]); }
  // `count` is what will be added, not the total: with 100 links held, Reserve(50) makes room for
  // 150.
  void Reserve(std::size_t count) override { Links.reserve(Links.size() + count); }
};

}  // namespace

// An entity without a scope is still written, as "global", so the result does not depend on `Has`.
bool InScopeSavableComponentJob::TryWrite(const Ecs::Entity& entity, Core::JsonWriter& writer,
                                          ISaveWriteContext& context) const {
  writeScopeLink(writer, scopeLinkOf(entity, serverWriteContext(context)));
  return true;
}

std::unique_ptr<ISavedValues> InScopeSavableComponentJob::NewSavedValues() const {
  return std::make_unique<ScopeLinks>();
}

bool InScopeSavableComponentJob::TryCapture(const Ecs::Entity& entity, ISavedValues& values,
                                            ISaveWriteContext& context) const {
  // The cast is unchecked: `values` must come from this job's `NewSavedValues`. The reference is
  // resolved here, so writing the captured link later needs neither the entity nor the context.
  static_cast<ScopeLinks&>(values).Links.push_back(scopeLinkOf(entity, serverWriteContext(context)));
  return true;
}

bool InScopeSavableComponentJob::Read(const Ecs::Entity& entity, const Core::JsonElement& value,
                                      ISaveLoadContext& context) const {
  auto* server = dynamic_cast<IServerSaveLoadContext*>(&context);
  if (!server) throw InvalidOperationException("The InScope job reads only through a server load context.");
  // The kind is compared where it lies; only a non-string (null reads as "") takes the copy.
  const Core::JsonElement kindValue = value.getProperty("kind");
  const std::string nonString = kindValue.isString() ? std::string() : readSaveString(kindValue);
  // The view may point into `nonString`, which therefore has to outlive the comparisons below.
  const std::string_view kind = kindValue.isString() ? kindValue.getString() : std::string_view(nonString);
  std::optional<Ecs::Entity> target;
  // "global" and any unknown kind leave `target` empty.
  if (kind == "server") {
    target = server->ServerScope();
  } else if (kind == "entity") {
    target = server->ReadEntityRef(value.getProperty("ref"));
  }
  // The store is tested first, so `IsAlive` is asked only of an entity that has one. A dead target
  // counts as no target, and the entity then stays where it is.
  if (target && (!target->Store() || !target->IsAlive())) target.reset();
  if (!target) return true;
  try {
    manager_->MoveToScope(entity, target);
  } catch (const InvalidOperationException&) {
    // A refused move costs only this link: it is reported against the entity and the load goes on.
    // Other exception types pass through.
    server->Report({SaveDiagnosticPhase::Load, SaveDiagnosticCode::InvalidSavedScope, persistentIdOf(entity), entity.Id,
                    std::string(Name)});
  }
  return true;
}

// `scope`, the owner and `configure_` matter only for replicated archetypes; the plain store
// entity below uses none of them.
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
              // Added after `configure_` has run, inside the same creation batch, so the entity is
              // created with its id already in place.
              batch.Add(persistent);
            },
            scope, owner_)
        .first;
  }
  return world_->CreateEntity(
      archetype, [&](Api::ECS::Worlds::EntityBuilder& builder) { builder.Add(persistent); }, true);
}

}  // namespace Halyard::Relay::Persistence
