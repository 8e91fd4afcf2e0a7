// Starting the hosted runtime on the fake hosting library. The runtime's entry point is process-wide,
// so every scenario runs in a forked child that reports its outcome through a pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/mods/runtime/coreclr_host.hpp"
#include "server/mods/runtime/coreclr_runtime_proxy.hpp"
#include "tests/mods/mod_test_support.hpp"
#include "tests/support/beside_program.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {
namespace {

namespace fs = std::filesystem;
using Testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the parent learns about a forked child. The kind and message come from the report sent
// through the pipe, and the calls from the log file that the fake hosting library writes. When the
// child doesn't exit normally the kind is "crashed" and the other two fields stay empty, even if
// the fake had logged something by then.
struct Outcome {
  std::string kind;  // "ok" or the error kind
  std::string message;
  std::vector<std::string> calls;  // what the fake recorded
};

// The specific kinds are tested before the general Halyard::Exception, so that a type derived from
// it still reports its own name. Exceptions from outside the project, such as a runtime_error
// thrown by a test body, become "other".
std::string kindOf(const std::exception& e) {
  if (dynamic_cast<const FileNotFoundException*>(&e)) return "FileNotFound";
  if (dynamic_cast<const DirectoryNotFoundException*>(&e)) return "DirectoryNotFound";
  if (dynamic_cast<const InvalidOperationException*>(&e)) return "InvalidOperation";
  if (dynamic_cast<const Halyard::Exception*>(&e)) return "Exception";
  return "other";
}

// Runs `body` in a child with `env` applied (an empty value unsets unless `keepEmpty`).
Outcome inChild(const std::map<std::string, std::optional<std::string>>& env, const std::string& logPath,
                const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // The child gets a copy of the parent's memory. Changes that the body makes to captured
  // variables are lost, and a failed gtest expectation inside it would go unseen, so results must
  // travel through the pipe or the log file.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Applied after the fork, so the environment of the test process stays as it was. A nullopt
    // value removes the variable; an empty string sets it to empty.
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    ::setenv("HLY_FAKE_FXR_LOG", logPath.c_str(), 1);
    std::string report;
    // Both outcomes use one format: the kind, a newline, then the message. The child leaves
    // through _exit, so the exit handlers and buffered output inherited from the parent don't run
    // a second time.
    try {
      body();
      report = "ok\n";
    } catch (const std::exception& e) {
      report = kindOf(e) + "\n" + e.what();
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reads until end of file, which arrives only because the parent has closed its own write end.
  // Draining the pipe before waitpid also keeps a child with a long report from blocking on a full
  // pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome out;
  // Not having exited normally means that a signal ended the child, so its report may be missing
  // or cut short.
  if (!WIFEXITED(status)) {
    out.kind = "crashed";
    return out;
  }
  // The split is at the first newline, so a message may contain more of them. For "ok\n" the kind
  // is "ok" and the message is empty.
  const auto nl = text.find('\n');
  out.kind = text.substr(0, nl);
  out.message = nl == std::string::npos ? "" : text.substr(nl + 1);
  // If the fake was never reached there is no log file; the stream then fails to open and the list
  // of calls stays empty.
  std::ifstream log(logPath);
  for (std::string line; std::getline(log, line);) out.calls.push_back(line);
  return out;
}

// A .NET root with the fake library in host/fxr/<version>/ for each version given.
std::string makeRoot(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& versions) {
  const fs::path root = dir.path() / name;
  // Created even when no versions are given, which yields the root with an empty host/fxr that the
  // failure table needs.
  fs::create_directories(root / "host" / "fxr");
  for (const auto& v : versions) {
    fs::create_directories(root / "host" / "fxr" / v);
    // The fake is copied under the real library's name, since the host looks for libhostfxr.so in
    // the version folder.
    fs::copy_file(hly::test::besideProgram(HLY_FAKE_HOSTFXR), root / "host" / "fxr" / v / "libhostfxr.so");
  }
  return root.string();
}

// The scratch directory is declared first because the other members are built from its path.
struct StartFixture : ::testing::Test {
  ScratchDir dir;
  // Ends in a slash because the tests append file names directly, as in base +
  // "runtimeconfig.json".
  std::string base = (dir.path() / "app").string() + "/";
  std::string log = (dir.path() / "calls.log").string();
  // Both candidate roots are missing on purpose: a .NET installation on the machine can't be
  // picked up by accident.
  CoreClrHostPaths paths{base, {(dir.path() / "none1").string(), (dir.path() / "none2").string()}};

  // Gives the tests a runtime config by default, so that a start gets past that check; the test
  // about the config removes it.
  StartFixture() { dir.write("app/runtimeconfig.json", "{}"); }

  Outcome start(const std::map<std::string, std::optional<std::string>>& env,
                const std::function<void(CoreClrHost&)>& then = {}) {
    // The log is deleted before the fork so that calls from an earlier start in the same test
    // don't appear in this outcome.
    fs::remove(log);
    return inChild(env, log, [&] {
      // Constructing the host starts the runtime, so a start error is thrown here and "then"
      // doesn't run. The paths are read at this moment, which lets a test change them between
      // starts.
      CoreClrHost host(Halyard::Core::Logger(), paths);
      if (then) then(host);
    });
  }
};

TEST_F(StartFixture, FailureTable) {
  const std::string good = makeRoot(dir, "good", {"10.0.0"});
  const std::string noFxr = (dir.path() / "nofxr").string();
  fs::create_directories(noFxr);
  const std::string noVersions = makeRoot(dir, "noversions", {});
  const std::string noLibrary = makeRoot(dir, "nolibrary", {});
  fs::create_directories(fs::path(noLibrary) / "host/fxr/10.0.0");
  const std::string libraryIsFolder = makeRoot(dir, "libfolder", {});
  // Here libhostfxr.so is a directory: the path exists but is no file. It therefore gets a
  // different message from the root where nothing is there.
  fs::create_directories(fs::path(libraryIsFolder) / "host/fxr/10.0.0/libhostfxr.so");

  // The message is compared as a prefix, so a row may give just the beginning of a long text; the
  // empty one of the last row matches whatever was sent. Each row sets or unsets DOTNET_ROOT
  // itself, so the value in the caller's environment has no effect.
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string kind, message;
  } cases[] = {
      {"no root", {{"DOTNET_ROOT", std::nullopt}}, "DirectoryNotFound",
       "Cannot locate a .NET installation containing host/fxr, which is required to run server-side mods. Looked in: " +
           paths.CandidateRoots[0] + ", " + paths.CandidateRoots[1] +
           ". Install the .NET 10 runtime, or set DOTNET_ROOT to the directory that contains it."},
      {"empty DOTNET_ROOT is unset", {{"DOTNET_ROOT", ""}}, "DirectoryNotFound", "Cannot locate a .NET installation"},
      {"incomplete DOTNET_ROOT", {{"DOTNET_ROOT", noFxr}}, "DirectoryNotFound",
       "No hostfxr directory at: " + noFxr + "/host/fxr. The .NET installation at '" + noFxr +
           "' is incomplete; install the .NET 10 runtime, or point DOTNET_ROOT at a complete installation."},
      {"no versions", {{"DOTNET_ROOT", noVersions}}, "DirectoryNotFound", "No hostfxr version directories found."},
      {"no library", {{"DOTNET_ROOT", noLibrary}}, "FileNotFound",
       "libhostfxr.so not found at expected location: " + noLibrary + "/host/fxr/10.0.0/libhostfxr.so"},
      {"library is a folder", {{"DOTNET_ROOT", libraryIsFolder}}, "FileNotFound",
       "hostfxr not found: " + libraryIsFolder + "/host/fxr/10.0.0/libhostfxr.so"},
      {"init 1", {{"DOTNET_ROOT", good}, {"HLY_FAKE_FXR_INIT_RC", "1"}}, "Exception",
       "Failed to initialize CoreCLR. Error code: 1"},
      {"init 0 without handle", {{"DOTNET_ROOT", good}, {"HLY_FAKE_FXR_INIT_NULL", "1"}}, "Exception",
       "Failed to initialize CoreCLR. Error code: 0"},
      {"init negative", {{"DOTNET_ROOT", good}, {"HLY_FAKE_FXR_INIT_RC", "-2147450743"}}, "Exception",
       "Failed to initialize CoreCLR. Error code: -2147450743"},
      {"delegate negative", {{"DOTNET_ROOT", good}, {"HLY_FAKE_FXR_DELEGATE_RC", "-2147450743"}}, "Exception",
       "Failed to get load_assembly delegate. Error code: -2147450743"},
      {"delegate null", {{"DOTNET_ROOT", good}, {"HLY_FAKE_FXR_DELEGATE_NULL", "1"}}, "Exception",
       "Failed to get load_assembly delegate. Error code: 0"},
      {"started", {{"DOTNET_ROOT", good}}, "ok", ""},
  };
  for (const auto& c : cases) {
    // A new child per row gives each case a process in which the runtime hasn't been started yet.
    const Outcome o = start(c.env);
    EXPECT_EQ(o.kind, c.kind) << c.name << ": " << o.message;
    EXPECT_THAT(o.message, ::testing::StartsWith(c.message)) << c.name;
  }
}

TEST_F(StartFixture, CallsCloseAfterEveryDelegateRequestAndStartsOnce) {
  const std::string good = makeRoot(dir, "good", {"10.0.0"});
  const std::string lib = good + "/host/fxr/10.0.0/libhostfxr.so";
  // The fake logs the library path and the config path joined by a bar. This text is the first
  // call expected in the starts below.
  const std::string init = "init " + lib + "|" + base + "runtimeconfig.json";
  // The second host is built in the same process after the first has started. The list has no
  // second init, so it reused the running runtime.
  EXPECT_THAT(start({{"DOTNET_ROOT", good}}, [&](CoreClrHost&) { CoreClrHost second(Halyard::Core::Logger(), paths); }).calls,
              ElementsAre(init, "delegate 5", "close"));
  // The delegate request fails here, yet close still follows: the handle from init has to be
  // released on the error path too.
  EXPECT_THAT(start({{"DOTNET_ROOT", good}, {"HLY_FAKE_FXR_DELEGATE_RC", "-1"}}).calls,
              ElementsAre(init, "delegate 5", "close"));
  // A failed initialisation leaves no handle to close.
  EXPECT_THAT(start({{"DOTNET_ROOT", good}, {"HLY_FAKE_FXR_INIT_RC", "1"}}).calls, ElementsAre(init));
}

TEST_F(StartFixture, ChoosesTheHighestVersionAndTheFirstCompleteRoot) {
  // Versions compare by number, not as text: as strings "8.0.11" would beat "10.0.1". The last two
  // rows hold the same pair in both creation orders, so 10.0.0 must win over 10.0 regardless of
  // the order in which the folders were made.
  const struct {
    std::vector<std::string> versions;
    std::string chosen;
  } cases[] = {{{"8.0.11", "10.0.1", "10.0.0-rc.1"}, "10.0.1"}, {{"10.0", "10.0.0"}, "10.0.0"}, {{"10.0.0", "10.0"}, "10.0.0"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string root = makeRoot(dir, "v" + std::to_string(n++), c.versions);
    const Outcome o = start({{"DOTNET_ROOT", root}});
    ASSERT_EQ(o.kind, "ok") << o.message;
    // The first call is the init line, which starts with the library path. The bar after the file
    // name ties the match to that part of the line.
    EXPECT_THAT(o.calls.front(), HasSubstr("/host/fxr/" + c.chosen + "/libhostfxr.so|")) << c.chosen;
  }
  // Without DOTNET_ROOT the first candidate holding host/fxr wins.
  const std::string first = makeRoot(dir, "first", {"10.0.0"});
  const std::string second = makeRoot(dir, "second", {"10.0.0"});
  // The missing folder must be skipped. Both others are complete, so their position in the list
  // decides.
  paths.CandidateRoots = {(dir.path() / "missing").string(), first, second};
  const Outcome o = start({{"DOTNET_ROOT", std::nullopt}});
  ASSERT_EQ(o.kind, "ok") << o.message;
  EXPECT_THAT(o.calls.front(), HasSubstr(first + "/host/fxr/"));
}

TEST_F(StartFixture, OnlyThePlainRuntimeConfigCounts) {
  const std::string good = makeRoot(dir, "good", {"10.0.0"});
  // Removes the config that the fixture wrote; the file with a prefix in its name must not stand
  // in for it.
  fs::remove(dir.path() / "app/runtimeconfig.json");
  dir.write("app/Foo.runtimeconfig.json", "{}");
  const Outcome o = start({{"DOTNET_ROOT", good}});
  EXPECT_EQ(o.kind, "FileNotFound");
  EXPECT_EQ(o.message, "Runtime config not found: " + base + "runtimeconfig.json");
  // The list is empty because the config is checked before the library is called. Swapping those
  // steps would leave an init line here.
  EXPECT_THAT(o.calls, ::testing::IsEmpty());
}

TEST_F(StartFixture, MethodPointers) {
  const std::string good = makeRoot(dir, "good", {"10.0.0"});
  // The fields are namespace, type name, full assembly name and path. The load line expected below
  // shows their use: namespace and name are joined by a dot, and the assembly name loses its
  // version, culture and token.
  const CoreClrTypeData type{"Halyard.Relay.Server.PluginHost", "ModHost",
                             "Halyard.Relay.Server.PluginHost, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null",
                             "/mods/Halyard.Relay.Server.PluginHost.dll"};
  // Before the start.
  const Outcome early = inChild({}, log, [&] {
    // DeferStart builds the host without starting the runtime, which is how a call before the
    // start can be reached; the usual constructor would already have started it or thrown.
    CoreClrHost host(Halyard::Core::Logger(), paths, CoreClrHost::DeferStart{});
    host.GetMethodPointer("InitializeManaged", type);
  });
  EXPECT_EQ(early.kind, "InvalidOperation");
  EXPECT_EQ(early.message, "You must call InitializeRuntime first.");

  const Outcome ok = start({{"DOTNET_ROOT", good}}, [&](CoreClrHost& host) {
    // A null pointer is turned into an exception because that is what the child can report; it
    // would arrive as the kind "other".
    if (!host.GetMethodPointer("InitializeManaged", type)) throw std::runtime_error("null pointer");
  });
  EXPECT_EQ(ok.kind, "ok") << ok.message;
  EXPECT_EQ(ok.calls.back(),
            "load /mods/Halyard.Relay.Server.PluginHost.dll|Halyard.Relay.Server.PluginHost.ModHost, "
            "Halyard.Relay.Server.PluginHost|InitializeUnmanaged|unmanaged");

  // The code is given as a signed number and printed as 32-bit hex: 4294967296 - 2147024894 =
  // 2147942402, which is 0x80070002. The start errors above print theirs in decimal.
  const Outcome failed = start({{"DOTNET_ROOT", good}, {"HLY_FAKE_FXR_ENTRY_RC", "-2147024894"}},
                               [&](CoreClrHost& host) { host.GetMethodPointer("InitializeAotManaged", type); });
  EXPECT_EQ(failed.kind, "Exception");
  EXPECT_EQ(failed.message, "Failed to get function pointer for ModHost.InitializeAotUnmanaged. Error code: 0x80070002");
}

TEST_F(StartFixture, ProxyThroughTheFake) {
  const std::string good = makeRoot(dir, "good", {"10.0.0"});
  // The steps run in one child and the last is meant to fail. If an earlier check throws a
  // runtime_error, the kind is "other" instead of the expected "FileNotFound", so the outcome
  // covers the steps before it too.
  const Outcome o = start({{"DOTNET_ROOT", good}}, [&](CoreClrHost& host) {
    CoreClrRuntimeProxyFactory factory(host, Halyard::Core::Logger());
    auto proxy = factory.CreateCoreClrProxy();
    if (proxy->State() != 2) throw std::runtime_error("not initialised");
    // The proxy keeps its search folder without the trailing slash that base has, so one is added
    // for the comparison.
    if (proxy->ReloadHelper().SearchDirectories.at(0).first + "/" != base) throw std::runtime_error("search folder");
    // A name-only entry touches no file; its runtime path is the simple name with ".dll".
    const auto a = proxy->GetAssembly("Some.Assembly, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
    proxy->LoadAssembly(a, false);
    const auto t = proxy->LoadType(a, std::string("Some"), "Thing", false, {});
    if (proxy->Type(t).Data->AssemblyPath != "Some.Assembly.dll") throw std::runtime_error(proxy->Type(t).Data->AssemblyPath);
    const auto m = proxy->GetMethod(t, "RunManaged", true, {}, {}, ParamDesc{});
    proxy->LoadMethod(m);
    // The file of a registered assembly is gone by the time it loads.
    const auto missing = proxy->GetAssemblyFromFile(base + "Gone.dll", std::nullopt, false);
    proxy->LoadAssembly(missing, false);
  });
  EXPECT_EQ(o.kind, "FileNotFound");
  EXPECT_THAT(o.message, HasSubstr("Gone.dll"));
  // The last call belongs to RunManaged, loaded before the missing file was tried, so the failed
  // assembly never reached the fake.
  EXPECT_EQ(o.calls.back(), "load Some.Assembly.dll|Some.Thing, Some.Assembly|RunUnmanaged|unmanaged");
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods::Runtime
