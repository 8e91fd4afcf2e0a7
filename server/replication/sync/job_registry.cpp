/*
 * Keeps at most one delta reader, snapshot reader and snapshot writer per component id and hands
 * byte streams to them by that id. The constructor runs the registrations, which fill the slots;
 * the default one visits the component registry and has each visited type make its three jobs.
 * Writers are also kept in filing order, which sets the order of sections in a full snapshot,
 * while reading follows the id byte ahead of each section.
 */
#include "server/replication/sync/job_registry.hpp"

#include <limits>

#include "native/errors.hpp"
#include "server/replication/sync/networked_jobs.hpp"

namespace Halyard::Relay {

namespace {
template <class P>
void file(std::unique_ptr<P>& slot, NetworkedComponentId id, std::unique_ptr<P> job) {
  // Checked before the move, so the job filed first keeps its slot when a duplicate throws.
  if (slot) {
    throw ArgumentException("An item with the same key has already been added. Key: " + std::to_string(id.Value), "");
  }
  slot = std::move(job);
}
}  // namespace

NetworkedComponentJobRegistry::NetworkedComponentJobRegistry(
    NetworkedComponentRegistry& componentRegistry, Core::Logger logger,
    const std::vector<INetworkedComponentJobRegistration*>& registrations)
    : components_(&componentRegistry), logger_(std::move(logger)) {
  // Runs once components_ and logger_ are set, because a registration calls back into this
  // half-built object.
  for (auto* registration : registrations) registration->Register(componentRegistry, *this);
}

// Defaulted here, where the job types are complete: the header only forward-declares them, and
// unique_ptr needs the full type to delete one.
NetworkedComponentJobRegistry::~NetworkedComponentJobRegistry() = default;

void NetworkedComponentJobRegistry::AddDeltaReader(NetworkedComponentId id, std::unique_ptr<IDeltaReadJob> job) {
  file(deltaReaders_[id.Value], id, std::move(job));
}

void NetworkedComponentJobRegistry::AddSnapshotReader(NetworkedComponentId id, std::unique_ptr<ISnapshotReadJob> job) {
  file(snapshotReaders_[id.Value], id, std::move(job));
}

void NetworkedComponentJobRegistry::AddSnapshotWriter(NetworkedComponentId id, std::unique_ptr<ISnapshotWriteJob> job) {
  auto* raw = job.get();
  file(snapshotWriterSlots_[id.Value], id, std::move(job));
  // Reached only when the slot was free, so a rejected duplicate never enters the list. The slot
  // owns the job; this pointer only borrows it.
  snapshotWriters_.push_back(raw);
}

void NetworkedComponentJobRegistry::WriteSnapshot(Ecs::EntityStore& store,
                                                  const std::shared_ptr<Ecs::QueryFilter>& filter,
                                                  Core::ByteWriter& writer, const std::optional<Ecs::Entity>& first) {
  // A null filter becomes an empty one, so the jobs get a frozen filter either way.
  const auto used = filter ? filter : std::make_shared<Ecs::QueryFilter>();
  used->FreezeFilter();
  for (ISnapshotWriteJob* job : snapshotWriters_) job->Execute(store, used, first, writer);
}

void NetworkedComponentJobRegistry::ApplyDelta(Core::ByteReader& reader) {
  const std::uint8_t id = reader.get<std::uint8_t>();
  std::size_t entries = 0;
  // With no limit on the entries, the count and the result have nothing to tell, so both are
  // dropped.
  ApplyDeltaEntries(id, reader, std::numeric_limits<std::size_t>::max(), entries);
}

bool NetworkedComponentJobRegistry::ApplyDeltaEntries(std::uint8_t component, Core::ByteReader& reader,
                                                      std::size_t maxEntries, std::size_t& entries) {
  entries = 0;
  IDeltaReadJob* job = deltaReaders_[component].get();
  // An unknown component gives true with `entries` at 0, so a caller working in portions does not
  // come back for more; the reader stays where it was.
  if (job == nullptr) {
    logger_.error("No reader job registered for component ID: {Id}", component);
    return true;
  }
  return job->Execute(reader, maxEntries, entries);
}

void NetworkedComponentJobRegistry::WriteSnapshotSections(Ecs::EntityStore& store,
                                                          const std::shared_ptr<Ecs::QueryFilter>& filter,
                                                          Core::ByteWriter& writer, std::span<const std::uint8_t> ids) {
  const auto used = filter ? filter : std::make_shared<Ecs::QueryFilter>();
  used->FreezeFilter();
  // Goes through the slots, not the filing-order list, so an id listed twice is written twice.
  for (const std::uint8_t id : ids)
    if (ISnapshotWriteJob* job = snapshotWriterSlots_[id].get()) job->Execute(store, used, std::nullopt, writer);
}

void NetworkedComponentJobRegistry::ApplySnapshot(Core::ByteReader& reader, std::vector<std::uint8_t>* sections) {
  while (!reader.atEnd()) {
    const std::uint8_t id = reader.get<std::uint8_t>();
    // Noted before the lookup, so an id without a reader is listed too, as the last one.
    if (sections) sections->push_back(id);
    ISnapshotReadJob* job = snapshotReaders_[id].get();
    // The length of a section is known only to its reader job, so the next id cannot be found and
    // the rest is dropped. Sections already applied stay applied.
    if (job == nullptr) {
      logger_.error("No snapshot reader job registered for component ID: {Id}", id);
      return;
    }
    job->Execute(reader);
  }
}

namespace {
class RegisterJobsCallback final : public ComponentTypeVisitor {
 public:
  RegisterJobsCallback(NetworkedComponentJobRegistry& jobs, JobDependencies deps) : jobs_(&jobs), deps_(std::move(deps)) {}
  void AcceptComponent(ComponentRegistryBase& registry, const TypeOps& type, const void*) override {
    // The cast relies on Register below handing this visitor to a NetworkedComponentRegistry and
    // to no other kind.
    auto& networked = static_cast<NetworkedComponentRegistry&>(registry);
    // One id files all three jobs, so a type visited twice already throws at AddDeltaReader.
    const NetworkedComponentId id = networked.lookup(type.fullName).Id;
    deps_.logger.debug("Registering jobs for: {ComponentType} with ID {Id}", type.name, id.Value);
    jobs_->AddDeltaReader(id, type.makeDeltaJob(deps_));
    jobs_->AddSnapshotReader(id, type.makeSnapshotReadJob(deps_));
    jobs_->AddSnapshotWriter(id, type.makeSnapshotWriteJob(id));
  }

 private:
  NetworkedComponentJobRegistry* jobs_;
  JobDependencies deps_;
};
}  // namespace

void DefaultNetworkedComponentJobRegistration::Register(NetworkedComponentRegistry& components,
                                                        NetworkedComponentJobRegistry& jobs) {
  RegisterJobsCallback visitor(jobs, JobDependencies{entityManager_, playerIds_, logger_});
  components.Accept(visitor);
}

}  // namespace Halyard::Relay
