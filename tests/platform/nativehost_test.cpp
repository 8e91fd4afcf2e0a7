// NativeHost stand-in and the managed fake behind it.
#include <DotNetLoader.h>

#include <gtest/gtest.h>

#include <cstring>

#include "hly/standin/nativehost.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
using hly::test::FakeManagedClient;
using hly::test::ManagedContext;

constexpr char16_t kDir[] = u"C:\\Game\\Mods\\CorvaleMp\\dlls";

// Both files named here are the ones SetUp writes, so a loader built from unchanged settings finds
// them; a test spoils one field to make construction fail.
DotNetSettings Settings() {
  return {kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true, u"AlcBootstrap.dll",
          u"AlcBootstrap.AlcHost, AlcBootstrap"};
}

// Gives each test a sandbox with just the runtime config and the bootstrap assembly. TearDown
// fails a test that leaves a violation behind, so a test that provokes one on purpose must take it
// out with TakeViolations.
class NativeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    nh::Reset();
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
  }
  void TearDown() override {
    EXPECT_TRUE(hly::standin::Violations().empty());
    // Cleared after the check, so that one test's violations do not fail the next one too.
    hly::standin::ClearViolations();
    nh::Reset();
  }
  hly::test::Sandbox sandbox_;
};

TEST_F(NativeHost, MissingRuntimeFilesFailConstruction) {
  auto settings = Settings();
  settings.runtimeConfigPath = u"C:\\Game\\Mods\\CorvaleMp\\dlls\\Other.runtimeconfig.json";
  EXPECT_THROW(DotNetLoader(settings, nullptr), std::runtime_error);
  // Starts again from good settings, so the missing assembly is the only fault in the second
  // attempt.
  settings = Settings();
  settings.bootstrapAssembly = u"Missing.dll";
  EXPECT_THROW(DotNetLoader(settings, nullptr), std::runtime_error);
  // Neither failed construction may count as having loaded the runtime.
  EXPECT_FALSE(nh::RuntimeLoaded());
}

TEST_F(NativeHost, RequestsAreRecordedInOrderAndResolveAgainstTheManagedFake) {
  FakeManagedClient managed;
  // Gives the lookup a real entry method that does not resolve, beside a name that was not there
  // to begin with.
  managed.Remove("DeInit");
  auto settings = Settings();
  DotNetLoader loader(settings, nullptr);
  const char16_t* asmName = u"CorvaleMpClientMod.dll";
  const char16_t* entry = u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod";
  const char16_t* policy = u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings, Halyard.Api";
  EXPECT_NE(loader.GetFunctionPointer(asmName, entry, u"Init", nullptr), nullptr);
  EXPECT_EQ(loader.GetFunctionPointer(asmName, entry, u"DeInit", nullptr), nullptr);      // removed
  EXPECT_EQ(loader.GetFunctionPointer(asmName, entry, u"NoSuchMethod", nullptr), nullptr);
  EXPECT_NE(loader.GetFunctionPointer(asmName, policy, u"CanSetFromApi",
                                      u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings+CanSetFromApiDelegate, "
                                      u"Halyard.Api"),
            nullptr);
  // Failed lookups are recorded too: index 1 is the removed DeInit, index 3 the typed policy
  // method. The refused lookup further down comes after this call and is not in the list.
  const auto requests = nh::TakeRequests();
  ASSERT_EQ(requests.size(), 4u);
  // A null delegate name is recorded as nullopt; the closing true says that the lookup resolved.
  EXPECT_EQ(requests[0], (nh::Request{asmName, entry, u"Init", std::nullopt, true}));
  EXPECT_FALSE(requests[1].resolved);
  EXPECT_EQ(requests[3].method, u"CanSetFromApi");
  EXPECT_TRUE(requests[3].delegateType.has_value());

  // A typed method asked for under the wrong delegate name is refused, and said so.
  EXPECT_EQ(loader.GetFunctionPointer(asmName, policy, u"CanSetFromApi", u"Wrong, Halyard.Api"), nullptr);
  EXPECT_EQ(hly::standin::TakeViolations("delegate type").size(), 1u);
}

TEST_F(NativeHost, RuntimeLoadsOncePerProcessAndContinuesThroughTheHandOff) {
  auto settings = Settings();
  DotNetLoaderHandoff handoff{};
  {
    DotNetLoader first(settings, nullptr);
    handoff = first.GetHandoff();
  }
  // The first loader is already destroyed, yet the runtime stays loaded. That is why a later
  // loader has to bring the hand-off bytes instead of starting cold again.
  EXPECT_TRUE(nh::RuntimeLoaded());
  DotNetLoader second(settings, &handoff);  // hot: continues the running runtime
  EXPECT_EQ(std::memcmp(second.GetHandoff().bytes, handoff.bytes, 8), 0);
  EXPECT_TRUE(hly::standin::Violations().empty());

  DotNetLoader cold(settings, nullptr);  // a second cold load in one process
  EXPECT_EQ(hly::standin::TakeViolations("cold load").size(), 1u);
  DotNetLoaderHandoff foreign{};
  std::memset(foreign.bytes, 0x11, 8);
  // Construction does not throw on bytes that the first loader did not issue; the mismatch shows
  // only as a violation.
  DotNetLoader bad(settings, &foreign);
  EXPECT_EQ(hly::standin::TakeViolations("hand-off bytes").size(), 1u);
  // first, second, cold and bad: the two that drew a violation are counted as well.
  EXPECT_EQ(nh::TakeConstructions().size(), 4u);
}

TEST_F(NativeHost, EntryMethodsCheckTheirBlockSizeAndReturnProgrammedCodes) {
  FakeManagedClient managed;
  managed.SetResult("BindNative", 3);
  auto settings = Settings();
  DotNetLoader loader(settings, nullptr);
  auto get = [&](const char16_t* m) {
    return loader.GetFunctionPointer(u"CorvaleMpClientMod.dll", u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod",
                                     m, nullptr);
  };
  float dt = 0.25f;
  // An entry method takes a block and its size in bytes, here 4 for one float, and returns 0 for
  // success.
  EXPECT_EQ(get(u"Update")(&dt, 4), 0);
  EXPECT_EQ(managed.Updates(), std::vector<float>{0.25f});
  EXPECT_NE(get(u"Update")(&dt, 8), 0);  // wrong size: non-zero and a violation
  EXPECT_EQ(hly::standin::TakeViolations("Update called with a block of 8 bytes").size(), 1u);

  std::uint8_t table[1424] = {};
  EXPECT_EQ(get(u"BindNative")(table, 1424), 3);
  // The size was right, but the programmed 3 is a failure, so the table must not count as bound.
  EXPECT_FALSE(managed.Bound());

  std::uint8_t reconnect[258];
  EXPECT_EQ(get(u"CaptureReconnectState")(reconnect, 258), 0);
  EXPECT_EQ(std::memcmp(reconnect, FakeManagedClient::ReconnectPattern().data(), 258), 0);
  // Hands the captured bytes straight back, as a reload would: what one side captures must be
  // acceptable to the other at the same 258 bytes.
  EXPECT_EQ(get(u"BeginRestoreAfterLoad")(reconnect, 258), 0);
  EXPECT_EQ(managed.RestoredState().size(), 258u);

  std::int32_t done = 0;
  managed.SetCleanupComplete(0);
  // The two zeros mean different things: the returned one says the call worked, the one in done
  // says the cleanup is not complete.
  EXPECT_EQ(get(u"IsCleanUpBeforeUnloadComplete")(&done, 4), 0);
  EXPECT_EQ(done, 0);
  // Refused and failing calls are logged too: the second Update is the one with the wrong size,
  // and BindNative returned 3.
  EXPECT_EQ(managed.Calls(), (std::vector<std::string>{"Update", "Update", "BindNative", "CaptureReconnectState",
                                                       "BeginRestoreAfterLoad", "IsCleanUpBeforeUnloadComplete"}));
}

// Callbacks of the bound table are reached by raw offset with their block's context first.
std::int32_t g_seenValue;
void* g_seenContext;
// The table holds bare function pointers, which carry no captures, so what arrives is left in
// globals for the test to read.
void SetPing(void* context, std::int32_t value) {
  g_seenContext = context;
  g_seenValue = value;
}

TEST_F(NativeHost, BoundTableIsReadByOffsetAndManagedTableCarriesEightContexts) {
  FakeManagedClient managed;
  auto settings = Settings();
  DotNetLoader loader(settings, nullptr);
  const char16_t* entry = u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod";
  // 178 slots of 8 bytes make up the 1424 bytes that BindNative is told.
  std::uint64_t table[178] = {};
  int widget = 0;
  // Byte offset 944 is slot 118 and holds the block's context; its first callback follows in slot
  // 119, at byte 952.
  table[944 / 8] = reinterpret_cast<std::uint64_t>(&widget);
  table[944 / 8 + 1] = reinterpret_cast<std::uint64_t>(&SetPing);
  ASSERT_EQ(loader.GetFunctionPointer(u"CorvaleMpClientMod.dll", entry, u"BindNative", nullptr)(table, 1424), 0);
  table[944 / 8 + 1] = 0;  // the managed side keeps its own copy
  // The 1 matches the callback's place, one slot after its context. The context is not passed
  // here; SetPing gets it from the table through the fake.
  managed.CallNative<void>("PingIndicatorWidget", 1, std::int32_t{42});
  EXPECT_EQ(g_seenContext, &widget);
  EXPECT_EQ(g_seenValue, 42);

  void* contexts[8] = {};
  // This context is the last of the eight, so the checks below expect slots 0 to 6 filled and slot
  // 7 null.
  managed.SetContext(ManagedContext::EnchantedItemFormSystem, nullptr);
  ASSERT_EQ(loader.GetFunctionPointer(u"CorvaleMpClientMod.dll", entry, u"GetManagedBinding", nullptr)(contexts, 64), 0);
  for (int i = 0; i < 7; ++i) EXPECT_NE(contexts[i], nullptr) << i;
  EXPECT_EQ(contexts[7], nullptr);
  EXPECT_EQ(contexts[1], managed.Context(ManagedContext::EventManager));
}

TEST_F(NativeHost, TypedMethodsRecordTheirArgumentsAndThePolicyAnswersFromItsTable) {
  FakeManagedClient managed;
  // The first call sets the general answer and the second an exception for 7, so asking about 3
  // gives true and asking about 7 gives false.
  managed.SetPolicy("ShouldEcsCopyToGame", true);
  managed.SetPolicy("ShouldEcsCopyToGame", 7, false);
  auto settings = Settings();
  DotNetLoader loader(settings, nullptr);
  using Ask = bool (*)(void*, std::uint32_t, void*);
  // The loader returns the block-and-size function type of the entry methods; a typed method has
  // its own signature and must be cast to it before the call.
  auto ask = reinterpret_cast<Ask>(reinterpret_cast<void*>(loader.GetFunctionPointer(
      u"CorvaleMpClientMod.dll", u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings, Halyard.Api",
      u"ShouldEcsCopyToGame",
      u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings+ShouldEcsCopyToGameDelegate, Halyard.Api")));
  ASSERT_NE(ask, nullptr);
  void* ctx = managed.Context(ManagedContext::PolicyDirectory);
  EXPECT_TRUE(ask(ctx, 3, nullptr));
  EXPECT_FALSE(ask(ctx, 7, nullptr));
  const auto calls = managed.TypedCalls("ShouldEcsCopyToGame");
  ASSERT_EQ(calls.size(), 2u);
  // Arguments are kept as raw 64-bit words, so the pointer is compared as an integer.
  EXPECT_EQ(calls[1].args[0], reinterpret_cast<std::uint64_t>(ctx));
  EXPECT_EQ(calls[1].args[1], 7u);
}

}  // namespace
