#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client/managed/ManagedEntryPoint.h"
#include "client/managed/ManagedHosting.h"
#include "hly/standin/nativehost.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace nh = hly::standin::nativehost;
using namespace Keel::SnippetRuntime;
using hly::test::FakeManagedClient;
using Hly::ManagedEntryPoint;

using hly::test::kDir;

TEST(ManagedHosting, DelegateTypeNamesInsertTheMethodBeforeGenericsAndAssembly) {
  struct Case {
    const char16_t* type;
    const char16_t* delegate;
  } cases[] = {
      {u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings, Halyard.Api",
       u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings+MDelegate, Halyard.Api"},
      {u"Ns.Owner`1[[Ns.Arg, Lib]], Asm", u"Ns.Owner`1+MDelegate[[Ns.Arg, Lib]], Asm"},
      {u"Ns.Owner`2[[A, L],[B, L]], Asm", u"Ns.Owner`2+MDelegate[[A, L],[B, L]], Asm"},
      {u"X, Asm", u"X+MDelegate, Asm"},
      {u", Asm", u"+MDelegate, Asm"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hly::DelegateTypeName(c.type, u"M"), c.delegate) << hly::U8(c.type);
  for (const char16_t* bad : {u"", u"NoAssembly", u"Ns.Owner`1[[A, L]]"}) {
    try {
      Hly::DelegateTypeName(bad, u"M");
      ADD_FAILURE() << hly::U8(bad) << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "typeName must be assembly-qualified, e.g. 'Namespace.Type, Assembly'");
    }
  }
}

// A fresh NativeHost before the managed fake installs itself as the resolver.
using hly::test::FreshNativeHost;

class ManagedEntry : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    sandbox_.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox_.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    settings_ = {kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", true, u"AlcBootstrap.dll",
                 u"AlcBootstrap.AlcHost, AlcBootstrap"};
    loader_ = std::make_unique<DotNetLoader>(settings_, nullptr);
    nh::TakeRequests();
  }
  void TearDown() override {
    entry_.reset();
    loader_.reset();
    nh::Reset();
    ClientFixture::TearDown();
  }
  ManagedEntryPoint& Entry() {
    entry_ = std::make_unique<ManagedEntryPoint>(*loader_);
    return *entry_;
  }
  static std::string ErrorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "<none>";
  }

  FreshNativeHost fresh_;
  FakeManagedClient managed_;
  hly::test::Sandbox sandbox_;
  DotNetSettings settings_;
  std::unique_ptr<DotNetLoader> loader_;
  std::unique_ptr<ManagedEntryPoint> entry_;
};

TEST_F(ManagedEntry, FetchesTheTwentyOneMethodsInOrderWithTheDefaultForm) {
  Entry();
  const auto requests = nh::TakeRequests();
  const std::vector<std::u16string> expected = {
      u"InitNativeTracker", u"DisposeNativeTracker", u"Init", u"InitUnreal", u"Update", u"DeInit", u"BindNative",
      u"CefState", u"GetManagedBinding", u"CaptureReconnectState", u"BeginRestoreAfterLoad",
      u"IsRestoreAfterLoadComplete", u"BeginCleanUpBeforeUnload", u"IsCleanUpBeforeUnloadComplete", u"SnippetCount",
      u"SnippetEntry", u"CallSnippet", u"SnippetBegin", u"SnippetStep", u"SnippetPoll", u"SnippetCancel"};
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i]);
    EXPECT_EQ(requests[i].assembly, u"CorvaleMpClientMod.dll");
    EXPECT_EQ(requests[i].type, u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod");
    EXPECT_FALSE(requests[i].delegateType.has_value());
    EXPECT_TRUE(requests[i].resolved);
  }
}

TEST_F(ManagedEntry, TypedRequestsCarryTheirDelegateName) {
  EXPECT_NE(Hly::GetManagedFunctionPointer(*loader_, Hly::kClientAssembly,
                                           u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings, Halyard.Api",
                                           u"CanSetFromApi"),
            nullptr);
  const auto requests = nh::TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].delegateType.value_or(u""),
            u"Halyard.Api.Mapping.NativeMappingPolicyDirectoryBindings+CanSetFromApiDelegate, Halyard.Api");
}

TEST_F(ManagedEntry, LoggingWrappersReportAndGoOn) {
  managed_.Remove("Init");
  managed_.SetResult("DeInit", -3);
  auto& entry = Entry();
  entry.Init();
  entry.DeInit();
  int tracker = 0;
  entry.InitNativeTracker(&tracker);
  EXPECT_EQ(managed_.Tracker(), &tracker);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"4|Managed Init function pointer is null.",
                                               "4|Managed DeInit failed with return code: -3"}));
}

TEST_F(ManagedEntry, ThrowingWrappersNameTheMethodAndTheCode) {
  managed_.SetResult("Update", 7);
  managed_.SetResult("BeginRestoreAfterLoad", -12);
  managed_.Remove("BindNative");
  managed_.Remove("CaptureReconnectState");
  auto& entry = Entry();
  std::uint8_t state[258] = {};
  Hly::BindNativeTable table{};
  EXPECT_EQ(ErrorOf([&] { entry.Update(0.5f); }), "Managed Update failed with return code: 7");
  EXPECT_EQ(ErrorOf([&] { entry.BeginRestoreAfterLoad(state); }), "Managed BeginRestoreAfterLoad failed with return code: -12");
  EXPECT_EQ(ErrorOf([&] { entry.BindNative(table); }),
            "Managed BindNative function pointer is null. Cannot bind native functions.");
  EXPECT_EQ(ErrorOf([&] { entry.CaptureReconnectState(state); }), "Managed CaptureReconnectState function pointer is null.");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ManagedEntry, AnswersOfTheQueryWrappers) {
  managed_.Remove("CefState");
  managed_.Remove("Update");
  managed_.Remove("GetManagedBinding");
  auto& entry = Entry();
  managed_.SetRestoreComplete(2);
  EXPECT_TRUE(entry.IsRestoreAfterLoadComplete());
  managed_.SetRestoreComplete(0);
  EXPECT_FALSE(entry.IsRestoreAfterLoadComplete());
  managed_.SetCleanupComplete(1);
  EXPECT_TRUE(entry.IsCleanUpBeforeUnloadComplete());
  EXPECT_EQ(entry.CefState(), 1);
  EXPECT_EQ(ErrorOf([&] { entry.Update(0.1f); }), "Managed Update function pointer is null. Cannot call update.");
  EXPECT_EQ(ErrorOf([&] { (void)entry.GetManagedBinding(); }),
            "Managed GetManagedBinding function pointer is null. Cannot retrieve managed bindings.");
  std::uint8_t state[258];
  EXPECT_EQ(ErrorOf([&] { entry.CaptureReconnectState(state); }), "<none>");
  EXPECT_EQ(std::memcmp(state, FakeManagedClient::ReconnectPattern().data(), 258), 0);
}

TEST_F(ManagedEntry, ManagedBindingCopiesOutOnlyOnSuccess) {
  int a = 0;
  managed_.SetContext(hly::test::ManagedContext::AreaState, &a);
  auto& entry = Entry();
  Hly::ManagedBindingTable table = entry.GetManagedBinding();
  EXPECT_EQ(table.AreaState, &a);
  managed_.SetResult("GetManagedBinding", 4);
  EXPECT_EQ(ErrorOf([&] { table = entry.GetManagedBinding(); }), "Managed GetManagedBinding failed with return code: 4");
  EXPECT_EQ(table.AreaState, &a) << "the caller's table keeps its content";
}

// Managed snippets: registration from the managed list and a run through the runner's driver.
TEST_F(ManagedEntry, ManagedSnippetsRegisterAndRunThroughTheDriver) {
  managed_.AddSnippet({"m_twice", {2}, [](const std::uint8_t* args, std::int32_t count, std::uint8_t* result) {
                         if (count != 1) return false;
                         std::int32_t v;
                         std::memcpy(&v, args + 8, 4);
                         result[0] = 2;
                         const std::int32_t twice = v * 2;
                         std::memcpy(result + 8, &twice, 4);
                         return true;
                       }});
  managed_.AddSnippet({"add", {}, [](const std::uint8_t*, std::int32_t, std::uint8_t* result) {
                         result[0] = 4;
                         result[8] = 7;  // a Bool whose first byte is 7 encodes as 1
                         return true;
                       }});
  auto& entry = Entry();
  SnippetRegistry registry;
  registry.AddEntry("stale", 0, {}, {});
  entry.RegisterManagedSnippets(registry);
  EXPECT_EQ(registry.Find("stale"), nullptr) << "a repeated registration drops old managed entries";
  ASSERT_NE(registry.Find("m_twice"), nullptr);
  EXPECT_EQ(registry.Find("m_twice")->Native, 0);
  EXPECT_EQ(registry.Find("m_twice")->Kinds, std::vector<SnippetValueKind>{SnippetValueKind::Int32});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0|[Snippets] registered C# snippet 'm_twice'.",
                                               "0|[Snippets] registered C# snippet 'add'."}));

  // The invoker goes through CallSnippet.
  const SnippetValue arg{2, {}, 21, nullptr, 0, {}};
  InvokeOutcome outcome = registry.Find("m_twice")->Invoker(&arg, 1, {});
  EXPECT_TRUE(outcome.Ok);
  EXPECT_EQ(outcome.Result, (std::vector<std::uint8_t>{2, 42, 0, 0, 0}));
  outcome = registry.Find("add")->Invoker(nullptr, 0, {});
  EXPECT_EQ(outcome.Result, (std::vector<std::uint8_t>{4, 1}));

  // The driver: begin records the name and arguments, poll reports the end.
  auto driver = entry.MakeSnippetDriver();
  ASSERT_TRUE(driver.Complete());
  EXPECT_TRUE(driver.Begin("m_twice", &arg, 1));
  driver.Step();
  bool done = false, ok = false;
  std::vector<std::uint8_t> bytes;
  std::string message;
  ASSERT_TRUE(driver.Poll(done, ok, bytes, message));
  EXPECT_TRUE(done);
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{2, 42, 0, 0, 0}));
}

// The managed side's lengths are held to the records: names at 128 bytes, result texts at 512. A
// managed snippet named like a native one replaces it.
TEST_F(ManagedEntry, ManagedSnippetLengthsStayWithinTheirRecords) {
  const auto textResult = [](const std::uint8_t*, std::int32_t, std::uint8_t* result) {
    result[0] = 5;
    return true;
  };
  managed_.AddSnippet({std::string(200, 'n'), {}, textResult});
  managed_.AddSnippet({"m_text", {}, textResult});
  managed_.SetSnippetText("m_text", std::string(600, 'x'));
  managed_.AddSnippet({"add", {}, textResult});
  auto& entry = Entry();
  SnippetRegistry registry;
  registry.AddEntry("add", 1, {SnippetValueKind::Int32, SnippetValueKind::Int32}, {});
  entry.RegisterManagedSnippets(registry);
  EXPECT_NE(registry.Find(std::string(128, 'n')), nullptr);
  EXPECT_EQ(registry.Find(std::string(200, 'n')), nullptr);
  ASSERT_NE(registry.Find("add"), nullptr);
  EXPECT_EQ(registry.Find("add")->Native, 0) << "the managed entry replaced the native one";
  EXPECT_TRUE(registry.Find("add")->Kinds.empty());

  std::vector<std::uint8_t> expected = {5, 0x00, 0x02, 0x00, 0x00};  // 512 bytes follow
  expected.insert(expected.end(), 512, 'x');
  ASSERT_NE(registry.Find("m_text"), nullptr);
  EXPECT_EQ(registry.Find("m_text")->Invoker(nullptr, 0, {}).Result, expected);
  auto driver = entry.MakeSnippetDriver();
  ASSERT_TRUE(driver.Begin("m_text", nullptr, 0));
  driver.Step();
  bool done = false, ok = false;
  std::vector<std::uint8_t> bytes;
  std::string message;
  ASSERT_TRUE(driver.Poll(done, ok, bytes, message));
  EXPECT_TRUE(done && ok);
  EXPECT_EQ(bytes, expected);
}

TEST_F(ManagedEntry, WithoutTheSnippetMethodsNothingIsRegistered) {
  managed_.Remove("CallSnippet");
  managed_.Remove("SnippetBegin");
  auto& entry = Entry();
  SnippetRegistry registry;
  registry.AddEntry("kept", 0, {}, {});
  entry.RegisterManagedSnippets(registry);
  EXPECT_NE(registry.Find("kept"), nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"3|[Snippets] managed snippet entry points unavailable; skipping C# snippets."});
  EXPECT_FALSE(entry.SnippetBegin("x", nullptr, 0));
}

}  // namespace
