// The proxy on the real hosted runtime: the plug-in host's entry points, and reload clones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "server/game/module/mod_interface.hpp"
#include "server/mods/runtime/assembly_metadata.hpp"
#include "server/mods/runtime/coreclr_runtime_proxy.hpp"
#include "tests/mods/mod_test_support.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {
namespace {

namespace fs = std::filesystem;
namespace Sdk = Halyard::Relay::Server::Sdk::Interop;
using Halyard::Core::LogLevel;
using Testing::CapturedLog;
using Testing::ScratchDir;

using Testing::fixture;

// The plug-in host uses the same text as namespace and as simple assembly name, which is why it
// appears twice in the CoreClrFullName expected below.
constexpr const char* kHostNamespace = "Halyard.Relay.Server.PluginHost";

// The native side of the managed Arg and WideArg parameters. It is passed by value, so its size
// and layout must stay those of a single 32-bit integer.
struct Arg {
  std::int32_t Value;
};

// These functions act as markers: a value such as 4242, or the address of one of them, shows which
// slot the managed side used.
std::uint32_t currentTime() { return 4242; }
void tick(float, float) {}
// The callback is a plain function pointer without a context argument, so its result has to land
// in a global.
std::int64_t reported = 0;
void report(std::int64_t value) { reported = value; }

// Members are built from top to bottom and destroyed in reverse, so the proxy is released before
// the scratch folder it clones into, and the log outlives them both.
struct RuntimeFixture : ::testing::Test {
  CapturedLog log;
  ScratchDir temp;
  CoreClrHost host{log.logger};
  CoreClrRuntimeProxyFactory factory{host, log.logger};
  std::shared_ptr<CoreClrRuntimeProxy> proxy = factory.CreateCoreClrProxy(temp.str());

  // Applies to each test on this fixture: a single warning fails it, even if its own checks
  // passed. The body runs while the log still exists.
  ~RuntimeFixture() override { EXPECT_THAT(log.lines(LogLevel::Warning), ::testing::IsEmpty()); }

  ParamDesc structParam(const std::string& assembly, const std::string& ns, const std::string& name) {
    return ParamDesc{ParamModDesc::None, TypeDesc::Named(assembly, ns, name, true)};
  }
};

TEST_F(RuntimeFixture, PluginHostEntryPoints) {
  const auto assembly = proxy->GetAssemblyFromFile(fixture("PluginHost", "Halyard.Relay.Server.PluginHost.dll"), std::nullopt);
  proxy->LoadAssembly(assembly, false);
  // The full name comes from the registered assembly and is needed for the parameter types below,
  // which are described by assembly, namespace and name.
  const std::string fullName = *proxy->Assembly(assembly).Name.Given.FullName;
  EXPECT_EQ(fullName, "Halyard.Relay.Server.PluginHost, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  const auto modHost = proxy->LoadType(assembly, std::string(kHostNamespace), "ModHost", false, {});
  EXPECT_EQ(proxy->Type(modHost).Data->CoreClrFullName(), "Halyard.Relay.Server.PluginHost.ModHost, Halyard.Relay.Server.PluginHost");

  const auto init = proxy->GetMethod(modHost, "InitializeManaged", true, {},
                                     {structParam(fullName, kHostNamespace, "HostInitParams")},
                                     structParam(fullName, kHostNamespace, "ModPointers"));
  proxy->LoadMethod(init);
  // Value-initialised, so slots that aren't set below are null.
  Sdk::HostInitParams params{};
  params.GetCurrentTime = &currentTime;
  // The signatures differ, so the address goes through a neutral function pointer type. It is
  // never called through Query; it is only compared when it comes back.
  params.Query = reinterpret_cast<decltype(params.Query)>(reinterpret_cast<void (*)()>(&tick));
  params.ReportUnresolvedInternedId = reinterpret_cast<decltype(params.ReportUnresolvedInternedId)>(reinterpret_cast<void (*)()>(&report));
  const auto pointers = proxy->InvokeStaticMethod<Sdk::HostInitParams, Sdk::ModPointers>(init, params);
  // 4242 can only come from currentTime, so the managed side really called the native function.
  // The next two checks show Query returning as TickSystems and ReportUnresolvedInternedId as
  // SeedScope, so the fields of both records line up.
  EXPECT_EQ(pointers.SeederCount, 4242);
  EXPECT_EQ(reinterpret_cast<void*>(pointers.TickSystems), reinterpret_cast<void*>(&tick));
  EXPECT_EQ(reinterpret_cast<void*>(pointers.SeedScope), reinterpret_cast<void*>(&report));
  EXPECT_EQ(pointers.Seeders, nullptr);

  const auto aot = proxy->GetMethod(modHost, "InitializeAotManaged", true, {},
                                    {structParam(fullName, kHostNamespace, "AotInitParams")}, ParamDesc{});
  proxy->LoadMethod(aot);
  Sdk::AotInitParams aotParams{};
  aotParams.Reserved[0] = reinterpret_cast<void*>(&report);
  // These three are plain numbers, not callable addresses. The host reports their sum through
  // Reserved[0]: 100 + 20 + 3 = 123. Missing one slot or reading one twice would give another
  // total.
  aotParams.RegisterModComponent = reinterpret_cast<decltype(aotParams.RegisterModComponent)>(std::uintptr_t{100});
  aotParams.GetComponentIdByName = reinterpret_cast<decltype(aotParams.GetComponentIdByName)>(std::uintptr_t{20});
  aotParams.AddArchetypeExtension = reinterpret_cast<decltype(aotParams.AddArchetypeExtension)>(std::uintptr_t{3});
  proxy->InvokeStaticMethod(aot, aotParams);
  EXPECT_EQ(reported, 123);

  // A method the host does not expose.
  const auto missing = proxy->GetMethod(modHost, "ShutdownManaged", true, {}, {}, ParamDesc{});
  try {
    proxy->LoadMethod(missing);
    ADD_FAILURE();
  } catch (const Halyard::Exception& e) {
    // The lookup uses the name ending in Managed, while the runtime is asked for the one ending in
    // Unmanaged. Failure codes have the top bit set, so their hex form starts with 8 or higher;
    // the test fixes the 8 and leaves the rest open.
    EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to get function pointer for ModHost.ShutdownUnmanaged. Error code: 0x8"));
  }
  // Nothing was stored: a repeat asks the runtime again.
  EXPECT_THROW(proxy->LoadMethod(missing), Halyard::Exception);
  EXPECT_FALSE(proxy->Method(missing).Loaded);
}

TEST_F(RuntimeFixture, ReloadClonesFollowEachOther) {
  ScratchDir mods;
  for (const char* name : {"Halyard.Fixtures.HotA.dll", "Halyard.Fixtures.HotB.dll"}) {
    fs::copy_file(fixture("HotB", name), mods.path() / name);
  }
  // The pattern is a regular expression, hence the escaped dots, and it fits both HotA and HotB.
  // It is added before the assemblies are registered.
  proxy->ReloadHelper().AddPattern("Halyard\\.Fixtures\\.Hot", true);
  const auto a = proxy->GetAssemblyFromFile((mods.path() / "Halyard.Fixtures.HotA.dll").string(), std::nullopt);
  const auto b = proxy->GetAssemblyFromFile((mods.path() / "Halyard.Fixtures.HotB.dll").string(), std::nullopt);
  // A is loaded first, so its clone name is already known when the references of B are rewritten.
  proxy->LoadAssembly(a, false);
  proxy->LoadAssembly(b, false);
  // The suffix is optional and is read here after the first clones were made. Both clones share
  // it, and it names their folder as well.
  const std::string suffix = *proxy->CopyHelper().CloneSuffix();
  const std::string folder = (temp.path() / suffix).string();
  EXPECT_EQ(proxy->Assembly(a).LoadedPath, folder + "/Halyard.Fixtures.HotA__" + suffix + ".dll");
  EXPECT_EQ(proxy->Assembly(b).LoadedPath, folder + "/Halyard.Fixtures.HotB__" + suffix + ".dll");
  // The folder must be open to its owner alone, mode 0700. The mask selects the permission bits to
  // compare.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // The token becomes null because renaming drops the strong name that the original HotA carries.
  const std::string aClone = "Halyard.Fixtures.HotA__" + suffix + ", Version=1.2.3.4, Culture=neutral, PublicKeyToken=null";
  EXPECT_EQ(proxy->Assembly(a).Name.Mapped.FullName, aClone);
  const auto bClone = AssemblyMetadata::ReadFile(*proxy->Assembly(b).LoadedPath);
  EXPECT_EQ(bClone.Identity().Name, "Halyard.Fixtures.HotB__" + suffix);
  // Without this rewritten reference the runtime would look for HotA under its original name
  // instead of the clone.
  EXPECT_THAT(bClone.References(), ::testing::Contains(AssemblyIdentity::ParseFullName(aClone)));

  // The mapped name is needed here, because Arg now lives in the renamed clone.
  const std::string bName = *proxy->Assembly(b).Name.Mapped.FullName;
  const auto consumer = proxy->LoadType(b, std::string("Halyard.Fixtures"), "Consumer", false, {});
  EXPECT_EQ(proxy->Type(consumer).Data->CoreClrFullName(), "Halyard.Fixtures.Consumer, Halyard.Fixtures.HotB__" + suffix);
  const ParamDesc int32{ParamModDesc::None, TypeDesc::Named(std::string(kCoreLibraryFullName), "System", "Int32", true)};
  const auto run = proxy->GetMethod(consumer, "RunManaged", true, {}, {structParam(bName, "Halyard.Fixtures", "Arg")}, int32);
  proxy->LoadMethod(run);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((proxy->InvokeStaticMethod<Arg, std::int32_t>(run, Arg{5})), 16);

  // Rebuilt newer: a reload frees the old types and clones again to the same path.
  // (The source is made newer than the loaded clone by dating the clone back.)
  fs::last_write_time(*proxy->Assembly(b).LoadedPath, fs::file_time_type::clock::now() - std::chrono::hours(1));
  proxy->LoadAssembly(b, true);
  // The old handles can still be queried after the reload, but they no longer hold a runtime type
  // or method. Callers have to look both up again, as done below.
  EXPECT_FALSE(proxy->Type(consumer).Handle);
  EXPECT_FALSE(proxy->Method(run).Handle);
  EXPECT_EQ(proxy->Assembly(b).LoadedPath, folder + "/Halyard.Fixtures.HotB__" + suffix + ".dll");
  EXPECT_TRUE(proxy->Assembly(b).Data.has_value());
  const auto fresh = proxy->LoadType(b, std::string("Halyard.Fixtures"), "Consumer", false, {});
  EXPECT_NE(fresh, consumer);
  // A plain repeat does nothing, and nor does a reload while the clone is current.
  proxy->LoadAssembly(b, false);
  // The clone was written moments ago and is newer than its source, so even a forced reload leaves
  // it alone. The handle check below would fail if the types had been freed.
  proxy->LoadAssembly(b, true);
  EXPECT_TRUE(proxy->Type(fresh).Handle);
}

TEST_F(RuntimeFixture, WideCloneRunsWithFourByteStringIndexes) {
  // No pattern is added in this test; the last argument asks for the clone. The source file has
  // two-byte string indexes, and the longer clone names push its heap past 64 KiB.
  const auto wide = proxy->GetAssemblyFromFile(fixture("Wide", "Halyard.Fixtures.Wide.dll"), std::nullopt, true);
  proxy->LoadAssembly(wide, false);
  const auto clone = AssemblyMetadata::ReadFile(*proxy->Assembly(wide).LoadedPath);
  EXPECT_TRUE(clone.WideStringIndexes());
  const std::string name = *proxy->Assembly(wide).Name.Mapped.FullName;
  const auto probe = proxy->LoadType(wide, std::string("Halyard.Fixtures"), "Probe", false, {});
  const ParamDesc int32{ParamModDesc::None, TypeDesc::Named(std::string(kCoreLibraryFullName), "System", "Int32", true)};
  const auto echo = proxy->GetMethod(probe, "EchoManaged", true, {}, {structParam(name, "Halyard.Fixtures", "WideArg")}, int32);
  proxy->LoadMethod(echo);
  // Reading the file back isn't enough: running a method shows that the runtime itself accepts the
  // widened tables.
  EXPECT_EQ((proxy->InvokeStaticMethod<Arg, std::int32_t>(echo, Arg{7})), 7 + HLY_WIDE_COUNT);
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods::Runtime
