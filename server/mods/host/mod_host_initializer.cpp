/*
 * Starts the plug-in host and connects it to the relay server. Construction loads the host
 * assembly; InitializeModHost then looks up the managed entry point, builds the shapes and the
 * function table, and makes the call. The pointers that come back decide what gets wired: a null
 * tick or hook pointer is skipped with a debug line, while announced seeders without their data
 * are an error. The function table, the shapes and the pinned delegates belong to the initializer,
 * so it must live for as long as the plug-in host may call the server. Dispose clears the store
 * hooks before it lets go of them.
 */
#include "server/mods/host/mod_host_initializer.hpp"

#include <filesystem>

#include "native/errors.hpp"
#include "server/mods/host/mod_host_component_loader.hpp"
#include "server/mods/packages/mod_package_locator.hpp"
#include "server/mods/host/mod_player_events.hpp"
#include "server/relay/relay_services.hpp"
#include "server/relay/scope_lifecycle_synchronizer.hpp"
#include "server/relay/server_ecs_update_loop.hpp"
#include "server/relay/server_network_time.hpp"
#include "server/replication/sync/scope_registrations.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/entity_store.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Server::Mods::Host {

namespace {

using Halyard::Api::Interop::Delegate;

// One mod seeder; a world, area or cell seeder by the list it was registered in.
class ModSeederHandle final : public IWorldSeeder, public IAreaSeeder, public ICellSeeder {
 public:
  // Number is the seeder's index in the returned descriptor array. The scheduler is kept by
  // reference and must outlive the handle.
  ModSeederHandle(Mp::SeedScopeDelegate seed, EntityWorldScheduler& scheduler, std::int32_t number)
      : seed_(seed), scheduler_(scheduler), number_(number) {}
  void Seed(const Ecs::Entity& scope) override {
    scheduler_.EnsureThread();
    // The hold spans just the call into the mod. Both the normal and the throwing path end it, so
    // a failing seeder can't leave it open.
    scheduler_.BeginHold();
    Mp::ByteFlag result = 0;
    try {
      // All mod seeders share one function, and number_ tells it which seeder to run.
      result = seed_(number_, RawEntity{scope.Id, scope.Revision, 0});
    } catch (...) {
      scheduler_.EndHold();
      throw;
    }
    scheduler_.EndHold();
    // A zero flag is the mod's way to report failure without an exception. It becomes one only
    // after the hold has ended, so EndHold isn't called twice.
    if (result == 0) throw InvalidOperationException("The mod seeder failed.");
  }

 private:
  Mp::SeedScopeDelegate seed_;
  EntityWorldScheduler& scheduler_;
  std::int32_t number_;
};

}  // namespace

ModHostInitializer::ModHostInitializer(ModHostInitializerDeps deps) : deps_(std::move(deps)) {
  auto* registry = deps_.registry;
  // The resolver is installed before the assembly is loaded, so it is in place for name lookups
  // from then on. It captures the registry pointer by value, not this object, and so depends only
  // on the registry staying alive.
  deps_.loader->SetComponentNameResolver([registry](const std::string& name) { return registry->FindId(name); });
  assembly_ = LoadModHost(*deps_.proxy, deps_.baseDirectory);
}

ModHostInitializer::~ModHostInitializer() { Dispose(); }

// Also runs from the destructor, so an explicit call is followed by a second one; by then the
// hooks are already null and functions_ is empty.
void ModHostInitializer::Dispose() noexcept {
  auto* store = deps_.world ? &deps_.world->Store() : nullptr;
  // Without a completed start the hooks were not set here, so they are left alone. The same goes
  // for a hook whose pointer the plug-in host returned as null.
  if (store && initialized_) {
    // The hooks call through pinned pointers that go with the store below.
    if (pointers_.PostCreateEntityInit) store->EntityCreatedHook = nullptr;
    if (pointers_.EntityDeleted) store->EntityDeletedHook = nullptr;
  }
  // Destroying the table removes its remaining RPC handlers from the relay, so the relay must
  // still exist at this point.
  functions_.reset();
  pinned_.Dispose();
}

void ModHostInitializer::BuildShapes() {
  // Starting from an empty resolver keeps bindings of an earlier run out. The member itself stays
  // in place, so a pointer to it remains valid.
  shapes_ = ShapeResolver{};
  auto& world = *deps_.world;
  for (const auto kind : {WellKnownArchetype::World, WellKnownArchetype::Area, WellKnownArchetype::Player,
                          WellKnownArchetype::Cell}) {
    // The four core shapes go in first and the game's bindings follow in their given order; keep
    // that order, because a later Set may concern the same shape.
    shapes_.Set(std::string(ArchetypeShapes::Of(kind)), world.CoreArchetype(kind));
  }
  for (const auto& [shape, id] : deps_.shapeBindings) shapes_.Set(shape, id);
}

void ModHostInitializer::FillParams() {
  ModHostFunctionsDeps fd;
  fd.world = deps_.world;
  fd.relay = deps_.relay;
  fd.peers = deps_.peers;
  fd.registry = deps_.registry;
  fd.shapes = &shapes_;
  fd.players = deps_.players;
  fd.forwarder = deps_.forwarder;
  fd.logger = deps_.logger;
  // The table lives on the heap so that its address stays fixed while delegates are bound to it.
  // Assigning a new one destroys the previous table.
  functions_ = std::make_unique<ModHostFunctions>(std::move(fd));
  auto& f = *functions_;
  using F = ModHostFunctions;
  // Value initialization zeroes the record, so a slot that isn't pinned below reaches the plug-in
  // host as zero.
  Sdk::HostInitParams p{};
// One name serves as both the record's field and the method. HLY_PIN(GetParent,
// std::int32_t(std::int32_t)) sets p.GetParent to a pinned delegate bound to F::GetParent on f.
// Commas inside the signature's parentheses don't split the macro argument, but a comma inside
// angle brackets alone would.
#define HLY_PIN(slot, Sig) p.slot = pinned_.PinDelegate(Delegate<Sig>::Bind<&F::slot>(f))
  HLY_PIN(GetCurrentTime, std::uint32_t());
  HLY_PIN(Query, void(std::int32_t*, std::int32_t, Mp::ChunkCallback));
  HLY_PIN(CreateNetworkedEntity, RawEntity(Mp::ArchetypeIdValue, Mp::ByteFlag, Mp::PlayerIdValue));
  HLY_PIN(CreateNetworkedPlayerEntity, RawEntity(Mp::ArchetypeIdValue, Mp::PlayerIdValue, Mp::ByteFlag, Mp::PlayerIdValue));
  HLY_PIN(CreateNetworkedAreaEntity, RawEntity(Mp::ArchetypeIdValue, Mp::AreaId, Mp::ByteFlag, Mp::PlayerIdValue));
  HLY_PIN(CreateNetworkedCellEntity, RawEntity(Mp::ArchetypeIdValue, Mp::FullCellId, Mp::ByteFlag, Mp::PlayerIdValue));
  HLY_PIN(CreateLocalEntity, RawEntity(Mp::ArchetypeIdValue));
  HLY_PIN(DeleteNetworkedEntity, std::int32_t(RawEntity, Mp::ByteFlag));
  HLY_PIN(DeleteEntityTree, std::int32_t(RawEntity, Mp::ByteFlag));
  HLY_PIN(SetParent, std::int32_t(std::int32_t, std::int32_t));
  HLY_PIN(GetParent, std::int32_t(std::int32_t));
  HLY_PIN(GetChildren, std::int32_t(std::int32_t, std::int32_t*, std::int32_t));
  HLY_PIN(GetComponentSlot, void(RawEntity, Mp::ByteFlag, std::int32_t, Mp::ComponentSlot*));
  HLY_PIN(SetComponent, Mp::ByteFlag(RawEntity, Mp::ByteFlag, std::int32_t, void*, std::int32_t));
  HLY_PIN(FindByIndex, Mp::ByteFlag(std::int32_t, void*, std::int32_t, RawEntity*));
  HLY_PIN(QueryInScope, void(std::int32_t*, std::int32_t, RawEntity, Mp::EntityListCallback));
  HLY_PIN(CreateLocalEntityInScope, RawEntity(Mp::ArchetypeIdValue, RawEntity));
  HLY_PIN(CreateNetworkedEntityInScope, RawEntity(Mp::ArchetypeIdValue, RawEntity, Mp::ByteFlag, Mp::PlayerIdValue));
  HLY_PIN(IsEntityAlive, Mp::ByteFlag(RawEntity, Mp::ByteFlag));
  HLY_PIN(TryGetAreaScopeEntity, Mp::ByteFlag(Mp::AreaId, RawEntity*));
  HLY_PIN(CreateAreaScopeEntity, RawEntity(Mp::AreaId));
  HLY_PIN(TryGetCellScopeEntity, Mp::ByteFlag(Mp::FullCellId, RawEntity*));
  HLY_PIN(CreateCellScopeEntity, RawEntity(Mp::FullCellId));
  HLY_PIN(TryGetEntityCell, Mp::ByteFlag(std::int32_t, Mp::FullCellId*));
  HLY_PIN(TryGetEntityScope, Mp::ByteFlag(RawEntity, RawEntity*));
  HLY_PIN(GetComponentIdByName, std::int32_t(NativeString256));
  HLY_PIN(AddServerRpcMessageHandler, void(Mp::RelayMessageCode, Mp::ServerRpcHandlerDelegate));
  HLY_PIN(RemoveServerRpcMessageHandler, void(Mp::RelayMessageCode, Mp::ServerRpcHandlerDelegate));
  HLY_PIN(SendToOne, void(Mp::PlayerIdValue, std::uint8_t*, std::int32_t, Mp::DeliveryMethodValue));
  HLY_PIN(RegisterArchetype, Mp::ArchetypeIdValue(NativeString256, Mp::NativeList<std::int32_t>));
  HLY_PIN(ModifyArchetype, void(Mp::ArchetypeIdValue, Mp::NativeList<std::int32_t>));
  HLY_PIN(ResolveArchetype, std::int32_t(NativeString256));
  HLY_PIN(AddArchetypeTag, Mp::ByteFlag(Mp::ArchetypeIdValue, NativeString256));
  HLY_PIN(AddPlayerEventHandler, void(Sdk::PlayerEventHandlerDelegate));
  HLY_PIN(RemovePlayerEventHandler, void(Sdk::PlayerEventHandlerDelegate));
  HLY_PIN(KickPlayer, void(Mp::PlayerIdValue));
  HLY_PIN(GetHalyardId, Core::Guid(Mp::PlayerIdValue));
  HLY_PIN(RotateCellMasters, void(Mp::PlayerIdValue));
  if (deps_.forwarder) {
    HLY_PIN(SubscribeServerEvents, void(Mp::ServerEventHandlerDelegate));
    HLY_PIN(UnsubscribeServerEvents, void(Mp::ServerEventHandlerDelegate));
  }
  HLY_PIN(TryGetInternedId, Mp::ByteFlag(NativeString256*, std::uint32_t*));
  HLY_PIN(TryResolveInternedId, Mp::ByteFlag(std::uint32_t, NativeString256*));
  HLY_PIN(ReportUnresolvedInternedId, void(std::uint32_t));
#undef HLY_PIN
  // Stored only after the last pin, so an exception on the way leaves the earlier params_
  // untouched.
  params_ = p;
}

void ModHostInitializer::InitializeModHost() {
  auto& proxy = *deps_.proxy;
  // Type and method are looked up before the table is built, so a failed lookup ends the start
  // with no shapes, table or hooks set up.
  const auto type = proxy.LoadType(Runtime::AssemblyProxyHandle{assembly_}, std::string(kPluginHostNamespace), "ModHost",
                                   false, {});
  // The parameter and return descriptions must agree with the template arguments of
  // InvokeStaticMethod below; change both together.
  const auto method = proxy.GetMethod(type, "InitializeManaged", true, {}, {ParamDescForStruct("HostInitParams")},
                                      ParamDescForStruct("ModPointers"));
  proxy.LoadMethod(method);

  // The order counts: the table gets a pointer to shapes_, and the archetype extensions look
  // shapes up in it. All of this precedes the managed call, during which mods can already use the
  // slots.
  BuildShapes();
  FillParams();
  auto& world = *deps_.world;
  deps_.extensions->Apply(world.Store(), *deps_.registry, shapes_);

  // The plug-in host reads the mods folder itself; every dependency problem (missing, too old, a
  // cycle) is logged here once at start, not only the first.
  const auto modsFolder = std::filesystem::path(deps_.baseDirectory) / "mods";
  std::error_code ec;
  // The error_code overload gives false for a missing or unreadable folder instead of throwing, so
  // a server without mods skips the scan and starts.
  if (std::filesystem::is_directory(modsFolder, ec)) {
    ModPackageLocator(deps_.logger.forContext("ModPackageLocator")).Locate(modsFolder.string());
  }

  deps_.logger.debug("Initializing server-side mod host");
  auto& failures = deps_.loader->Failures();
  // Begin and End bracket the managed call to collect declaration failures raised during it. When
  // the call throws, End still runs and the original exception goes on, without the collected
  // text.
  failures.Begin();
  try {
    pointers_ = proxy.InvokeStaticMethod<Sdk::HostInitParams, Sdk::ModPointers>(method, params_);
  } catch (...) {
    failures.End();
    throw;
  }
  // The managed call can return normally although a declaration failed. Throwing here stops the
  // start before any tick, hook or seeder is wired.
  if (auto failure = failures.End()) {
    throw InvalidOperationException("A mod declaration failed while the mod host started: " + *failure);
  }
  // Set before the wiring, so that if seeder registration throws later, Dispose still clears the
  // hooks installed by then.
  initialized_ = true;

  auto& scheduler = world.UpdateLoop().Scheduler();
  if (!pointers_.TickSystems) {
    deps_.logger.debug("No system tick pointer returned from plugin host");
  } else {
    deps_.logger.debug("Registering plugin host tick system");
    // Assigned before the callback is added, so the tick system has its scheduler by the time the
    // mod tick can run.
    deps_.tick->Scheduler = &scheduler;
    // The function pointer is copied into a local so that the callback captures it alone and holds
    // no reference to this object or to pointers_.
    const auto tick = pointers_.TickSystems;
    deps_.tick->AddTickCallback(reinterpret_cast<std::uintptr_t>(tick),
                                [tick](float deltaTime, float totalTime) { tick(deltaTime, totalTime); });
  }
  if (!pointers_.PostCreateEntityInit) {
    deps_.logger.debug("No native init pointer returned from plugin host");
  } else {
    deps_.logger.debug("Registering plugin host native init for created entities");
    const auto init = pointers_.PostCreateEntityInit;
    // This assignment takes the place of any hook set earlier on the store. The hook runs for
    // local and networked entities alike and passes the difference on as a flag.
    world.Store().EntityCreatedHook = [init](ArchetypeId archetype, RawEntity entity, bool local) {
      init(archetype.Value, entity, Mp::toFlag(local));
    };
  }
  if (!pointers_.EntityDeleted) {
    deps_.logger.debug("No delete pointer returned from plugin host");
  } else {
    deps_.logger.debug("Registering plugin host delete handlers for deleted entities");
    const auto deleted = pointers_.EntityDeleted;
    world.Store().EntityDeletedHook = [deleted](const Ecs::EntityDelete& gone) {
      // Only the id and revision of the deleted entity reach the mod; the last field is 0, as it
      // is for seed scopes.
      deleted(RawEntity{gone.entity.Id, gone.entity.Revision, 0});
    };
  }
  if (pointers_.SeederCount <= 0) {
    deps_.logger.debug("No seeders returned from plugin host");
  } else {
    deps_.logger.debug("Registering {Count} plugin host seeder(s)", pointers_.SeederCount);
    RegisterModSeeders();
  }
  deps_.logger.information("Initialized server-side mod host");
}

void ModHostInitializer::RegisterModSeeders() {
  const auto seed = pointers_.SeedScope;
  // Called only with a positive count, so a null array or seed function here contradicts what the
  // plug-in host announced, and going on would dereference it.
  if (!seed || !pointers_.Seeders) {
    throw InvalidOperationException("The plug-in host returned seeders without their descriptors or seed function.");
  }
  auto& scheduler = deps_.world->UpdateLoop().Scheduler();
  auto& registry = deps_.world->Seeders();
  for (std::int32_t i = 0; i < pointers_.SeederCount; ++i) {
    const Sdk::SeederDescriptor& descriptor = pointers_.Seeders[i];
    const std::string name = descriptor.Name.ToManaged();
    // The loop index becomes the seeder's number: the descriptor at index 2 gets a handle that
    // calls seed with 2. Reordering or filtering the array here would make the mod run the wrong
    // seeder.
    auto handle = std::make_shared<ModSeederHandle>(seed, scheduler, i);
    switch (descriptor.Kind) {
      // The handle implements all three seeder interfaces, so the cast is what selects the
      // overload of Add, and with it the kind of scope the seeder serves.
      case Sdk::SeederKind::World: registry.Add(name, std::static_pointer_cast<IWorldSeeder>(handle)); break;
      case Sdk::SeederKind::Area: registry.Add(name, std::static_pointer_cast<IAreaSeeder>(handle)); break;
      case Sdk::SeederKind::Cell: registry.Add(name, std::static_pointer_cast<ICellSeeder>(handle)); break;
      default:
        // Seeders before this one stay registered when this throws: an unknown kind at index 2
        // leaves 0 and 1 in the registry.
        throw InvalidOperationException("Seeder " + std::to_string(i) + " of " + name + " has unknown kind " +
                                        std::to_string(static_cast<int>(descriptor.Kind)) + ".");
    }
  }
}

}  // namespace Halyard::Relay::Server::Mods::Host
