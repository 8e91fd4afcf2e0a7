/*
 * Runs UnknownConfigurationKeys over small JSON documents and compares the keys it reports with
 * those expected. Each case goes through the real configuration builder, so the keys have the
 * flattened form the options binders see.
 */
#include "server/app/configuration_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Halyard;
using namespace Halyard::Relay;
using Core::Hosting::ConfigurationBuilder;

namespace {

TEST(ConfigurationChecks, UnknownKeysAreThoseOfTheOwnedSectionsThatNoBinderReads) {
  struct Case {
    const char* name;
    const char* json;
    // Full paths joined with ':', where a list entry contributes its index: [{"Url":"a"}] under
    // CorsOrigins becomes "Web:CorsOrigins:0:Url". The comparison includes order, and the expected
    // order is by key, not by place in the JSON: ServerList comes before Telemetry below although
    // the document has them the other way round.
    std::vector<std::string> unknown;
  };
  // The first case lists the keys that count as known, so a newly bound key belongs there too.
  const std::vector<Case> cases = {
      {"every key read", R"({"Server":{"Port":1,"Password":"p","NoDisconnect":true,"MaxQueuedRelayBytesPerSender":9},
         "ServerList":{"Enabled":false,"Name":"n","Gamemode":"g","MaxPlayers":2,"PublicHost":"h","PublicPort":3,
                       "Description":"d","Country":"NL"},
         "Telemetry":{"Mode":"Basic"},
         "Save":{"RootPath":"s","Format":"Json","Compression":"Fastest","AutosaveInterval":"1","ShutdownDrainTimeout":"1",
                 "SegmentBackups":false},
         "Web":{"Enabled":true,"ListenAddress":"*","PublicAddress":"https://x","ConnectionString":"c","MaxConnections":1,
                "MaxConnectionsPerAddress":1,"KeepAliveTimeoutSeconds":1,"CorsOrigins":["a","b"]},
         "MasterServerUrl":"https://m","MasterServerApiKey":"k"})",
       {}},
      {"case does not matter", R"({"server":{"PORT":1},"web":{"corsorigins":["a"]}})", {}},
      {"a misspelt key", R"({"Server":{"Port":1,"Passwrod":"x"}})", {"Server:Passwrod"}},
      {"one per section", R"({"Save":{"Root":"s"},"Telemetry":{"Level":1},"ServerList":{"Host":"h"},"Web":{"Port":1}})",
       {"Save:Root", "ServerList:Host", "Telemetry:Level", "Web:Port"}},
      // The origins are read as a list only; a plain value or a nested one is not read.
      {"origins not as a list", R"({"Web":{"CorsOrigins":"https://a"}})", {"Web:CorsOrigins"}},
      {"nested below a key", R"({"Server":{"Port":{"Udp":1}},"Web":{"CorsOrigins":[{"Url":"a"}]}})",
       {"Server:Port:Udp", "Web:CorsOrigins:0:Url"}},
      // Sections the program does not own and top-level keys (where every plain variable lands) are left alone.
      {"foreign sections", R"({"Logging":{"Level":"x"},"PATH":"/bin","Other":{"Server":1}})", {}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, as all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnknownConfigurationKeys(ConfigurationBuilder().addJsonText(c.json, "config.json").build()), c.unknown);
  }
}

}  // namespace
