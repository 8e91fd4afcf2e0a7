/*
 * Runs the early pass in which mods declare components and turns the declarations into registry
 * entries. Constructing the loader loads the plug-in host; ModComponentsRegistration subscribes to
 * the loader, and its Register starts LoadModComponents, during which the host calls back and the
 * collected list fills. Exceptions in those callbacks are caught, held by ModPassFailures and
 * raised as one error after the managed call returns. Only a finished pass without a bad
 * descriptor reaches the registry. The networked registration reads the all-component registry, so
 * that one must be filled first.
 */
#include "server/mods/host/mod_host_component_loader.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "native/errors.hpp"
#include "server/mods/host/mod_archetype_extensions.hpp"

namespace Halyard::Relay::Server::Mods::Host {

namespace {
using Native256 = Quenby::Native::Container::NativeString256;
std::string decode(const Native256& text) { return text.ToManaged(); }

std::string describe(const std::exception& e) { return e.what(); }
}  // namespace

std::string PluginHostPath(const std::string& baseDirectory) {
  if (baseDirectory.empty()) return kPluginHostFile;
  return baseDirectory.ends_with('/') ? baseDirectory + kPluginHostFile : baseDirectory + "/" + kPluginHostFile;
}

std::int32_t LoadModHost(IRuntimeProxy& proxy, const std::string& baseDirectory) {
  const std::string path = PluginHostPath(baseDirectory);
  // Only the last extension is replaced, so the dots inside the file name survive:
  // "PluginHost.dll" becomes "PluginHost.pdb" in the same directory.
  const std::string symbols = std::filesystem::path(path).replace_extension("pdb").string();
  const auto handle = proxy.GetAssemblyFromFile(path, symbols, false);
  proxy.LoadAssembly(handle, false);
  return handle.Value;
}

ParamDesc ParamDescForStruct(const std::string& recordName) {
  if (recordName.empty()) throw InvalidOperationException("A record passed by value needs its type's name.");
  return ParamDesc{Runtime::ParamModDesc::None,
                   Runtime::TypeDesc::Named(kSdkAssemblyFullName, std::string(kSdkInteropNamespace), recordName, true)};
}

std::optional<std::string> CheckModComponentDeclaration(const Ecs::ModComponentInfo& info) {
  if (info.words[1] == 0) return "no heap allocation function";
  const std::int32_t stride = info.Stride();
  // Both ends of the range are allowed: 1 and 65536 pass, while 0, negative values and 65537 are
  // refused.
  if (stride <= 0 || stride > kMaxModComponentStride) {
    return "stride " + std::to_string(stride) + " (1 to " + std::to_string(kMaxModComponentStride) + " bytes allowed)";
  }
  return std::nullopt;
}

std::string DeclaringMod(const std::string& typeFullName) {
  const auto dot = typeFullName.rfind('.');
  // "MyMod.Items.Chest" gives "MyMod.Items". A name without a dot, or with its only dot in front,
  // has no namespace to report.
  return dot == std::string::npos || dot == 0 ? "(global namespace)" : typeFullName.substr(0, dot);
}

// ---- pass failures

void ModPassFailures::Begin() {
  std::lock_guard lock(mutex_);
  active_ = true;
  // Drops anything left from an earlier pass, so each pass reports only its own failure.
  first_.reset();
}

std::optional<std::string> ModPassFailures::End() {
  std::lock_guard lock(mutex_);
  active_ = false;
  auto first = std::move(first_);
  // A moved-from optional still counts as holding a value, so it has to be reset to become empty.
  first_.reset();
  return first;
}

bool ModPassFailures::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void ModPassFailures::Report(const std::string& what) {
  {
    std::lock_guard lock(mutex_);
    if (active_) {
      // Only the first failure of a pass is kept, and later ones in the same pass are dropped
      // without a log line. Outside a pass the lock is released before logging.
      if (!first_) first_ = what;
      return;
    }
  }
  logger_.error("A mod host call failed: {Reason}", what);
}

// ---- handler lists: replaced, never changed in place

template <class H>
std::int64_t ModHostComponentLoader::Handlers<H>::add(H handler) {
  std::lock_guard lock(mutex);
  // The change is made on a copy that is then published in one atomic store, so a reader walking
  // an older snapshot is not disturbed. The mutex keeps two writers from copying the same list and
  // losing one of the changes.
  auto next_list = std::make_shared<std::vector<std::pair<std::int64_t, H>>>(*std::atomic_load(&list));
  // Tokens start at 1 and only count up, so a removed handler's token is not given to a later one.
  const std::int64_t token = next++;
  next_list->emplace_back(token, std::move(handler));
  std::atomic_store(&list, std::shared_ptr<const std::vector<std::pair<std::int64_t, H>>>(std::move(next_list)));
  return token;
}

template <class H>
void ModHostComponentLoader::Handlers<H>::remove(std::int64_t token) {
  std::lock_guard lock(mutex);
  auto next_list = std::make_shared<std::vector<std::pair<std::int64_t, H>>>(*std::atomic_load(&list));
  // A token that is not in the list removes nothing, so removing twice does no harm.
  std::erase_if(*next_list, [token](const auto& e) { return e.first == token; });
  std::atomic_store(&list, std::shared_ptr<const std::vector<std::pair<std::int64_t, H>>>(std::move(next_list)));
}

template <class H>
std::shared_ptr<const std::vector<std::pair<std::int64_t, H>>> ModHostComponentLoader::Handlers<H>::snapshot() {
  // Takes no mutex, so a handler may add or remove handlers while it is being called. The change
  // shows up in the next snapshot, not in the walk under way.
  return std::atomic_load(&list);
}

// ---- loader

ModHostComponentLoader::ModHostComponentLoader(IRuntimeProxy& proxy, ModArchetypeExtensions& extensions,
                                               Core::Logger logger, std::string baseDirectory)
    : proxy_(proxy), extensions_(extensions), logger_(logger), failures_(logger) {
  // The handle is needed by LoadModComponents, so a host that fails to load makes the constructor
  // throw and leaves no half-working loader.
  assembly_ = LoadModHost(proxy_, baseDirectory);
}

ModHostComponentLoader::~ModHostComponentLoader() { Dispose(); }

void ModHostComponentLoader::Dispose() noexcept { pinned_.Dispose(); }

std::int64_t ModHostComponentLoader::add_OnRegisterComponent(RegisterHandler handler) {
  return onRegister_.add(std::move(handler));
}
void ModHostComponentLoader::remove_OnRegisterComponent(std::int64_t token) { onRegister_.remove(token); }
std::int64_t ModHostComponentLoader::add_OnComplete(CompleteHandler handler) { return onComplete_.add(std::move(handler)); }
void ModHostComponentLoader::remove_OnComplete(std::int64_t token) { onComplete_.remove(token); }

void ModHostComponentLoader::SetComponentNameResolver(std::function<std::int32_t(const std::string&)> resolver) {
  // The resolver is replaced as a whole shared object: a lookup already running keeps its own
  // reference to the old one until it returns.
  auto shared = std::make_shared<const std::function<std::int32_t(const std::string&)>>(std::move(resolver));
  std::lock_guard lock(resolverMutex_);
  std::atomic_store(&resolver_, std::move(shared));
}

void ModHostComponentLoader::LoadModComponents() {
  const Runtime::AssemblyProxyHandle assembly{assembly_};
  const auto type = proxy_.LoadType(assembly, std::string(kPluginHostNamespace), "ModHost", false, {});
  const auto method =
      proxy_.GetMethod(type, "InitializeAotManaged", true, {}, {ParamDescForStruct("AotInitParams")}, ParamDesc{});
  proxy_.LoadMethod(method);

  using Api::Interop::Delegate;
  namespace Mp = Api::Multiplayer::Interop;
  // Kept in a member so that LastParams can show them after the pass. The delegates are bound to
  // this object, so the loader must outlive any call made through them.
  params_ = SdkInterop::AotInitParams{};
  params_.RegisterModComponent = pinned_.PinDelegate(
      Delegate<std::int32_t(Ecs::ModComponentInfo, Native256)>::Bind<&ModHostComponentLoader::RegisterModComponent>(*this));
  params_.GetComponentIdByName =
      pinned_.PinDelegate(Delegate<std::int32_t(Native256)>::Bind<&ModHostComponentLoader::GetComponentIdByName>(*this));
  params_.AddArchetypeExtension = pinned_.PinDelegate(
      Delegate<void(Native256, Native256)>::Bind<&ModHostComponentLoader::AddArchetypeExtension>(*this));

  logger_.debug("Initializing mod host AOT");
  // Must come before the managed call, or failures in its callbacks would only be logged and the
  // start would go on.
  failures_.Begin();
  try {
    proxy_.InvokeStaticMethod(method, params_);
  } catch (...) {
    // Closes the pass so that later failures are logged again. A failure collected so far is
    // discarded in favour of the exception being rethrown.
    failures_.End();
    throw;
  }
  // The callbacks are noexcept and answer the host with plain values, so this is where a failed
  // declaration becomes an exception. The completion handlers below are then not reached.
  if (auto failure = failures_.End()) {
    throw InvalidOperationException("A mod declaration failed during the early component pass: " + *failure);
  }
  logger_.debug("Initialized mod host AOT");
  for (const auto& handler : *onComplete_.snapshot()) handler.second();
}

std::int32_t ModHostComponentLoader::RegisterModComponent(Ecs::ModComponentInfo info, Native256 typeFullName) noexcept {
  try {
    const std::string name = decode(typeFullName);
    for (const auto& handler : *onRegister_.snapshot()) handler.second(name, info);
  } catch (const std::exception& e) {
    failures_.Report(describe(e));
  } catch (...) {
    failures_.Report("unknown error");
  }
  // The answer is -1 on success too, since handlers return nothing and no id is passed back. A
  // failure is known only through failures_.
  return -1;
}

std::int32_t ModHostComponentLoader::GetComponentIdByName(Native256 typeName) noexcept {
  try {
    const auto resolver = std::atomic_load(&resolver_);
    // Before a resolver is set, -1 is a normal answer and is not reported as a failure.
    if (!resolver) return -1;
    return (*resolver)(decode(typeName));
  } catch (const std::exception& e) {
    failures_.Report(describe(e));
  } catch (...) {
    failures_.Report("unknown error");
  }
  return -1;
}

void ModHostComponentLoader::AddArchetypeExtension(Native256 shape, Native256 component) noexcept {
  try {
    extensions_.Add(decode(shape), decode(component));
  } catch (const std::exception& e) {
    failures_.Report(describe(e));
  } catch (...) {
    failures_.Report("unknown error");
  }
}

// ---- registration

ModComponentsRegistration::ModComponentsRegistration(ModHostComponentLoader& loader) : loader_(loader) {
  // Both handlers capture this, so they must be removed before this object goes away. The
  // destructor does so through Dispose, which means the loader has to outlive this registration.
  registerToken_ = loader_.add_OnRegisterComponent(
      [this](const std::string& name, const Ecs::ModComponentInfo& info) { CollectComponent(name, info); });
  completeToken_ = loader_.add_OnComplete([this] { MarkComplete(); });
}

void ModComponentsRegistration::Dispose() noexcept {
  if (disposed_) return;
  disposed_ = true;
  try {
    loader_.remove_OnRegisterComponent(registerToken_);
    loader_.remove_OnComplete(completeToken_);
  } catch (...) {
  }
}

void ModComponentsRegistration::CollectComponent(const std::string& name, const Ecs::ModComponentInfo& info) {
  if (completed_) {
    throw InvalidOperationException("Mod component '" + name +
                                    "' was declared after mod loading finished. It would be absent from the schema, so "
                                    "this cannot be allowed to pass quietly.");
  }
  // Growing the vector while Register walks it could move its elements and leave the loop with
  // dangling references.
  if (walking_) throw InvalidOperationException("Collection was modified; enumeration operation may not execute.");
  collected_.emplace_back(name, info);
}

void ModComponentsRegistration::Register(AllComponentRegistry& registry) {
  // Both resets must come before the pass, which refills the list and sets completed_ through
  // MarkComplete. Without them a second run would refuse its first declaration as late.
  collected_.clear();
  completed_ = false;
  loader_.LoadModComponents();
  if (!completed_) {
    throw InvalidOperationException("Mod loading did not report that it had finished declaring components. Building a "
                                    "schema from a list that may be incomplete is how components end up missing from "
                                    "it permanently.");
  }
  // A bad descriptor would crash or corrupt the heap only once an archetype holding it is built:
  // every one is named now and the start refused.
  std::string refused;
  for (const auto& [name, info] : collected_) {
    const auto problem = CheckModComponentDeclaration(info);
    if (!problem) continue;
    loader_.Logger().error("Mod {Mod} declares component {Component} with {Problem}", DeclaringMod(name), name,
                           *problem);
    // Problems are gathered over the whole list and joined with "; ", so one failed start names
    // each bad component.
    refused += (refused.empty() ? "" : "; ") + ("mod '" + DeclaringMod(name) + "' declares component '" + name +
                                                "' with " + *problem);
  }
  if (!refused.empty()) throw InvalidOperationException("Mod component declarations refused: " + refused + ".");
  // Each way out below clears this again. Left set, it would make a later pass refuse its
  // declarations.
  walking_ = true;
  std::string current;
  try {
    for (const auto& [name, info] : collected_) {
      // Remembered outside the loop so that the catch block can name the mod and component whose
      // registration threw.
      current = name;
      registry.RegisterModComponentImpl(info, name);
    }
  } catch (const std::exception& e) {
    walking_ = false;
    throw InvalidOperationException("Mod '" + DeclaringMod(current) + "', component '" + current + "': " + e.what());
  } catch (...) {
    walking_ = false;
    throw;
  }
  walking_ = false;
}

// ---- networked registration

namespace {
class NetworkedModCollector final : public IComponentVisitor {
 public:
  void AcceptComponent(ComponentRegistryBase&, const TypeOps&, const void*) override {}
  void AcceptModComponent(ComponentRegistryBase&, const std::string& name, const Ecs::ModComponentInfo& info) override {
    // The map sorts by name, so the result does not depend on the order in which mods declared
    // their components. A repeated name keeps its first entry.
    if (info.IsNetworked()) found.emplace(name, info);
  }
  std::map<std::string, Ecs::ModComponentInfo> found;  // ordinal name order
};
}  // namespace

void ModNetworkedComponentRegistration::Register(NetworkedComponentRegistry& registry) {
  AllComponentRegistry* all = components_ ? components_() : nullptr;
  if (!all) return;
  NetworkedModCollector collector;
  all->Accept(collector);
  for (const auto& [name, info] : collector.found) {
    // Only the lowest byte of the word decides: 0x0101 gives Unreliable, while 0x0100 has a zero
    // low byte and gives ReliableOrdered.
    const bool unreliable = (info.words[7] & 0xffu) != 0;
    registry.RegisterModComponent(name, unreliable ? DeliveryMethod::Unreliable : DeliveryMethod::ReliableOrdered, info);
  }
}

}  // namespace Halyard::Relay::Server::Mods::Host
