/*
 * Covers how settings are layered into one flat key table and how services are built on demand.
 * Configuration sources are applied in the order they are added to the builder, a later one
 * replacing the value of an earlier one, and build() yields the table that plain, typed and
 * section reads share. The service tests register factories in a collection, move it into a
 * provider, and watch when and how often the factories run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "native/errors.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/host/service_provider.hpp"

using namespace Halyard;
using namespace Halyard::Core::Hosting;

namespace {

// Nesting becomes a path: object names and array positions are joined by colons, so the x inside
// the third list item is List:2:x. Its null reads as no value.
TEST(HostConfiguration, JsonLeavesBecomeColonJoinedKeys) {
  const auto config = ConfigurationBuilder()
                          .addJsonText(R"({"Server":{"Port":7777,"NoDisconnect":true,"Password":"pw"},
                                           "List":[1,"two",{"x":null}],"Top":1.50})",
                                       "config.json")
                          .build();
  EXPECT_EQ(config.get("Server:Port"), "7777");
  EXPECT_EQ(config.get("server:port"), "7777");  // keys ignore case
  EXPECT_EQ(config.get("Server:NoDisconnect"), "true");
  EXPECT_EQ(config.get("List:0"), "1");
  EXPECT_EQ(config.get("List:1"), "two");
  EXPECT_EQ(config.get("List:2:x"), std::nullopt);
  EXPECT_EQ(config.get("Top"), "1.50");  // numbers keep their text
  EXPECT_TRUE(config.exists("Server"));
  EXPECT_TRUE(config.exists("SERVER"));
  // exists also answers for a parent of stored keys, but only on a whole path segment, so Serv
  // does not match Server:Port.
  EXPECT_FALSE(config.exists("Serv"));
  EXPECT_FALSE(config.exists("Telemetry"));
}

TEST(HostConfiguration, EnvironmentOverridesJsonAndInMemoryOverridesBoth) {
  // The prefix matches in either case and is cut off, and a double underscore becomes a colon.
  // RELAY_=x has no key left after the prefix and RELAYServer__Port lacks the prefix's underscore,
  // so both are skipped. The null pointer ends the list.
  const char* env[] = {"RELAY_Server__Port=9000", "relay_ServerList__MaxPlayers=12", "OTHER_Server__Port=1",
                       "RELAY_=x", "RELAYServer__Port=2", "PATH=/bin", nullptr};
  const auto config = ConfigurationBuilder()
                          .addJsonText(R"({"Server":{"Port":7777,"NoDisconnect":false}})", "config.json")
                          .addEnvironmentVariables("RELAY_", env)
                          .addInMemory({{"Server:NoDisconnect", "true"}})
                          .build();
  EXPECT_EQ(config.get("Server:Port"), "9000");
  EXPECT_EQ(config.get("ServerList:MaxPlayers"), "12");
  EXPECT_EQ(config.get("Server:NoDisconnect"), "true");
  // Three keys remain, because overriding Server:Port and Server:NoDisconnect replaces entries
  // instead of adding to them.
  EXPECT_EQ(config.data().size(), 3u);
}

TEST(HostConfiguration, EachKeyNamesTheSourceThatSetItLast) {
  const char* env[] = {"RELAY_Server__Port=9000", nullptr};
  const auto config = ConfigurationBuilder()
                          .addJsonText(R"({"Server":{"Port":7777,"Password":"p"},"Save":{"RootPath":"s"}})", "config.json")
                          .addEnvironmentVariables("RELAY_", env)
                          .addInMemory({{"server:password", "q"}}, "command line")
                          .addInMemory({{"Save:RootPath", "t"}})
                          .build();
  // An environment source names the whole variable as it was spelled, not the key made from it, so
  // an operator can find what to change.
  EXPECT_EQ(config.sourceOf("Server:Port"), "environment variable RELAY_Server__Port");
  EXPECT_EQ(config.sourceOf("SERVER:PASSWORD"), "command line");
  EXPECT_EQ(config.getSection("Server").sourceOf("Password"), "command line");
  // An unnamed layer leaves its keys unnamed, not named after the layer below.
  EXPECT_EQ(config.sourceOf("Save:RootPath"), std::nullopt);
  EXPECT_EQ(config.sourceOf("Server:Missing"), std::nullopt);
  EXPECT_EQ(Configuration(ConfigurationData{{"a", "b"}}).sourceOf("a"), std::nullopt);
}

// Reads go through a section, yet the messages must carry the full key, Server:Port and not just
// Port. A present but unusable value throws, while a missing key gives no value.
TEST(HostConfiguration, TypedReadsNameTheKeyOnBadValues) {
  const auto config = ConfigurationBuilder()
                          .addInMemory({{"Server:Port", "abc"}, {"Server:NoDisconnect", "yes"},
                                        {"Server:Big", "2147483648"}, {"Server:Ok", " 42 "}, {"Server:B", "TRUE"}})
                          .build();
  const auto section = config.getSection("Server");
  struct Case {
    std::function<void()> read;
    const char* message;
  };
  const Case cases[] = {
      {[&] { (void)section.getInt32("Port"); },
       "Failed to convert configuration value \"abc\" at \"Server:Port\" to a 32-bit integer."},
      {[&] { (void)section.getInt32("Big"); },
       "Failed to convert configuration value \"2147483648\" at \"Server:Big\" to a 32-bit integer."},
      {[&] { (void)section.getBool("NoDisconnect"); },
       "Failed to convert configuration value \"yes\" at \"Server:NoDisconnect\" to a boolean (true or false)."},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.message;
    } catch (const InvalidOperationException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(section.getInt32("Ok"), 42);
  EXPECT_EQ(section.getBool("B"), true);
  EXPECT_EQ(section.getInt32("Missing"), std::nullopt);
}

TEST(HostConfiguration, FileErrorsNameTheFile) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("hly_cfg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto missing = dir / "config.json";
  try {
    ConfigurationBuilder().addJsonFile(missing);
    ADD_FAILURE();
  } catch (const IOException& e) {
    EXPECT_NE(std::string(e.what()).find("\"config.json\" is required but was not found"), std::string::npos);
  }
  EXPECT_NO_THROW(ConfigurationBuilder().addJsonFile(missing, true));

  // The comma after 1 is the syntax error. The temporary stream closes at the end of this
  // statement, so the text is on disk before the builder opens the file.
  std::ofstream(missing) << "{\"Server\": {\"Port\": 1,}}";
  try {
    ConfigurationBuilder().addJsonFile(missing);
    ADD_FAILURE();
  } catch (const FormatException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("config.json is not valid JSON (line 1")) << e.what();
  }
  // This is valid JSON, but the top level must be an object, since a bare array is refused with
  // the same exception type as a syntax error.
  std::ofstream(missing) << "[1]";
  EXPECT_THROW(ConfigurationBuilder().addJsonFile(missing), FormatException);
  std::filesystem::remove_all(dir);
}

struct Counter {
  int value;
};
// Keeps the pointer it was given, so the test can compare identity and not just equal values.
struct Dependent {
  std::shared_ptr<Counter> counter;
};

// Registering and constructing the provider run no factory. Asking for Dependent builds Counter
// through the nested getRequired call, and the later direct request must return that same object,
// leaving builds at 1.
TEST(HostServiceProvider, SingletonsAreBuiltOnceOnFirstUse) {
  int builds = 0;
  ServiceCollection services;
  services.addSingleton<Counter>([&](ServiceProvider&) {
    ++builds;
    return std::make_shared<Counter>(Counter{5});
  });
  services.addSingleton<Dependent>(
      [](ServiceProvider& sp) { return std::make_shared<Dependent>(Dependent{sp.getRequired<Counter>()}); });
  ServiceProvider provider(std::move(services));
  EXPECT_EQ(builds, 0);
  const auto d = provider.getRequired<Dependent>();
  EXPECT_EQ(d->counter, provider.getRequired<Counter>());
  EXPECT_EQ(builds, 1);
  // An unregistered type is null from get but an exception from getRequired.
  EXPECT_EQ(provider.get<std::string>(), nullptr);
  EXPECT_THROW(provider.getRequired<std::string>(), InvalidOperationException);
}

// A factory that throws leaves nothing cached, so the second request runs it again and succeeds.
TEST(HostServiceProvider, AFailedBuildIsRetriedAndCyclesAreRefused) {
  int attempts = 0;
  ServiceCollection services;
  services.addSingleton<Counter>([&](ServiceProvider&) -> std::shared_ptr<Counter> {
    if (++attempts == 1) throw InvalidOperationException("first");
    return std::make_shared<Counter>(Counter{1});
  });
  services.addSingleton<Dependent>([](ServiceProvider& sp) {
    // Asks for the very service being built. The provider has to notice this and throw, or the
    // factory would call itself without end.
    sp.getRequired<Dependent>();
    return std::make_shared<Dependent>();
  });
  ServiceProvider provider(std::move(services));
  EXPECT_THROW(provider.getRequired<Counter>(), InvalidOperationException);
  EXPECT_EQ(provider.getRequired<Counter>()->value, 1);
  try {
    provider.getRequired<Dependent>();
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("A circular dependency was detected")) << e.what();
  }
}

}  // namespace
