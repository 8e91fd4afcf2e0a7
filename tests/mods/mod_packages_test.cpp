/*
 * Checks how mod manifests are read and written, and how installed mods are found, filtered and
 * put in load order. The locator tests mostly write manifest files into a scratch folder, run
 * Locate on it and compare the returned packages and the captured log lines. Those lines have a
 * fixed form: a level letter, the message template, a bar, then the argument values separated by
 * bars. Small helpers build the JSON text, so most locator tests state little more than ids,
 * versions and dependencies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/core/json/json_exception.hpp"
#include "server/mods/packages/mod_manifest.hpp"
#include "server/mods/packages/mod_package_locator.hpp"
#include "tests/mods/mod_test_support.hpp"

namespace Halyard::Relay::Server::Mods {
namespace {

using Halyard::Core::LogLevel;
using Testing::CapturedLog;
using Testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// deps goes into the array as raw JSON, so callers join several entries with commas and can also
// pass "null" or "{}" to get a dependency without an id.
std::string manifestJson(const std::string& id, const std::string& version, const std::string& deps = "") {
  return "{\"UniqueId\": \"" + id + "\", \"Version\": \"" + version + "\", \"Dependencies\": [" + deps + "]}";
}
std::string dep(const std::string& id, const std::string& minimum = "") {
  return "{\"UniqueId\": \"" + id + "\"" + (minimum.empty() ? "" : ", \"MinimumVersion\": \"" + minimum + "\"") + "}";
}
std::vector<std::string> ids(const std::vector<ModPackage>& packages) {
  std::vector<std::string> out;
  // Reading the id without a check relies on Locate returning only packages that have one.
  for (const auto& p : packages) out.push_back(*p.Manifest.UniqueId);
  return out;
}

TEST(ModManifest, ReadsCaseInsensitiveNamesTrailingCommasAndDefaults) {
  const auto exact = ModManifestSerializerContext::Deserialize(
      "{\"UniqueId\":\"m\",\"Name\":\"N\",\"Version\":\"1.0\",\"Author\":\"a\",\"Link\":null,"
      "\"Dependencies\":[{\"UniqueId\":\"d\",\"MinimumVersion\":\"2.0\"}]}");
  // Differs from the first text by a byte order mark, letter case, an unknown property, trailing
  // commas and the lack of Link. The equality below shows that none of this changes the result and
  // that an absent Link equals a null one.
  const auto lower = ModManifestSerializerContext::Deserialize(
      "\xEF\xBB\xBF{\"uniqueid\":\"m\",\"NAME\":\"N\",\"version\":\"1.0\",\"author\":\"a\",\"extra\":[1,{}],"
      "\"dependencies\":[{\"uniqueId\":\"d\",\"minimumversion\":\"2.0\",},],}");
  ASSERT_TRUE(exact && lower);
  EXPECT_EQ(*exact, *lower);
  EXPECT_EQ(exact->Dependencies.size(), 1u);
  EXPECT_FALSE(exact->Link.has_value());
  EXPECT_FALSE(exact->Description.has_value());

  const auto empty = ModManifestSerializerContext::Deserialize("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ModManifest{});
  // A JSON null yields no manifest at all, unlike an empty object, which yields one with default
  // values.
  EXPECT_FALSE(ModManifestSerializerContext::Deserialize(" null ").has_value());

  // Of two spellings the later counts; ill-formed UTF-8 reads as U+FFFD.
  const auto twice = ModManifestSerializerContext::Deserialize("{\"Name\":\"first\",\"name\":\"x\xFFy\"}");
  EXPECT_EQ(twice->Name, "x\xEF\xBF\xBDy");
  // A null dependency list reads as empty, a null entry as a dependency without an id.
  const auto nulls = ModManifestSerializerContext::Deserialize("{\"Dependencies\":[null]}");
  ASSERT_EQ(nulls->Dependencies.size(), 1u);
  EXPECT_FALSE(nulls->Dependencies[0].UniqueId.has_value());
  EXPECT_THAT(ModManifestSerializerContext::Deserialize("{\"Dependencies\":null}")->Dependencies, IsEmpty());
}

TEST(ModManifest, RefusesCommentsAndWrongKinds) {
  EXPECT_THROW(ModManifestSerializerContext::Deserialize("{\"UniqueId\":\"m\" // c\n}"), Halyard::Core::JsonException);
  // One trailing comma is accepted, a doubled one is not. Broken syntax raises JsonException,
  // whereas well-formed JSON of the wrong kind, as in the loop below, raises
  // InvalidOperationException.
  EXPECT_THROW(ModManifestSerializerContext::Deserialize("{\"UniqueId\":\"m\",,}"), Halyard::Core::JsonException);
  for (const char* text : {"{\"UniqueId\":5}", "{\"Dependencies\":{}}", "{\"Dependencies\":[\"x\"]}", "[]",
                           "{\"Dependencies\":[{\"MinimumVersion\":2}]}"}) {
    EXPECT_THROW(ModManifestSerializerContext::Deserialize(text), InvalidOperationException) << text;
  }
}

TEST(ModManifest, WritesIndentedInMemberOrderWithNulls) {
  ModManifest m;
  m.UniqueId = "m";
  m.Version = "1.0";
  m.Dependencies.push_back({.UniqueId = "d", .MinimumVersion = std::nullopt});
  EXPECT_EQ(ModManifestSerializerContext::Serialize(m),
            "{\n"
            "  \"UniqueId\": \"m\",\n"
            "  \"Name\": null,\n"
            "  \"Version\": \"1.0\",\n"
            "  \"Author\": null,\n"
            "  \"Link\": null,\n"
            "  \"Description\": null,\n"
            "  \"Dependencies\": [\n"
            "    {\n"
            "      \"UniqueId\": \"d\",\n"
            "      \"MinimumVersion\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(ModManifestSerializerContext::Deserialize(ModManifestSerializerContext::Serialize(m)), m);
}

TEST(ModPackageLocator, VersionRules) {
  // Components compare as numbers, so 1.9.0 is below 1.10 and 10.0 meets a minimum of 2, though as
  // text both would go the other way. A null or blank minimum is met even with nothing installed.
  // If one side is not a version, both are compared as text: "1.0-rc" begins with "1.0" and is
  // longer, so it counts as higher, and "alpha" stays below "Beta" although its first byte is the
  // larger one.
  const struct {
    std::optional<std::string> installed, minimum;
    bool satisfied;
  } cases[] = {
      {"1.0", std::nullopt, true},
      {std::nullopt, "  ", true},
      {std::nullopt, "1.0", false},
      {"1.9.0", "1.10", false},
      {"1.10", "1.9.0", true},
      {"1.0", "1.0.0", false},  // an absent component is lower than any present one
      {"1.0.0", "1.0", true},
      {"1.2.3.4", "1.2.3.4", true},
      {"10.0", "2", true},  // a lone integer is a one-component version
      {"1.5", "2", false},
      {"2", "2.0", false},
      {"1.0.0.0.0", "1.0", true},  // not a version: ordinal, ignoring case
      {"beta", "ALPHA", true},
      {"alpha", "Beta", false},
      {"1.0-rc", "1.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModPackageLocator::IsVersionSatisfied(c.installed, c.minimum), c.satisfied)
        << c.installed.value_or("<absent>") << " vs " << c.minimum.value_or("<absent>");
  }
}

TEST(ModPackageLocator, DuplicateIdsFirstFolderInOrdinalOrderWins) {
  ScratchDir mods;
  mods.write("b-mod/manifest.json", manifestJson("X", "1.0"));
  // "A" sorts before "b", so this folder keeps the id X although it was written second; the folder
  // name decides, not the order of writing.
  mods.write("A-mod/manifest.json", manifestJson("X", "2.0"));
  mods.write("plain-folder/readme.txt", "");
  // A file lying directly in the mods folder is passed over without a log line, so Y appears
  // nowhere below.
  mods.write("stray.json", manifestJson("Y", "1.0"));
  CapturedLog log;
  const auto packages = ModPackageLocator(log.logger).Locate(mods.str());
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].Directory, mods.str() + "/A-mod");
  EXPECT_EQ(packages[0].Manifest.Version, "2.0");
  EXPECT_THAT(log.lines(), ElementsAre("E Mod '{Directory}' declares id {Id}, already used by '{Other}'. Skipping|" +
                                           mods.str() + "/b-mod|X|" + mods.str() + "/A-mod",
                                       "D '{Directory}' has no {FileName}, not a mod package|" + mods.str() +
                                           "/plain-folder|manifest.json",
                                       "I Mod load order: {Order}|X v2.0"));
}

TEST(ModPackageLocator, BadManifestsAreSkippedWithTheirLines) {
  ScratchDir mods;
  // Folders a and b hold readable JSON but no usable id and get the "invalid" line. Folders c and
  // d fail while being read, c for its comment and d for an id of the wrong kind. Only e is left
  // to load, trailing comma included.
  mods.write("a/manifest.json", "null");
  mods.write("b/manifest.json", "{\"UniqueId\": \"  \"}");
  mods.write("c/manifest.json", "{\"UniqueId\": \"c\", /* no */}");
  mods.write("d/manifest.json", "{\"UniqueId\": 4}");
  mods.write("e/manifest.json", "{\"UniqueId\": \"e\", \"Version\": \"1.0\",}");
  CapturedLog log;
  EXPECT_THAT(ids(ModPackageLocator(log.logger).Locate(mods.str())), ElementsAre("e"));
  const auto d = mods.str();
  EXPECT_THAT(log.lines(), ElementsAre("E Mod '{Directory}' has an invalid {FileName}. Skipping|" + d + "/a|manifest.json",
                                       "E Mod '{Directory}' has an invalid {FileName}. Skipping|" + d + "/b|manifest.json",
                                       "E Failed to parse {FileName} in '{Directory}'. Skipping|manifest.json|" + d + "/c",
                                       "E Failed to parse {FileName} in '{Directory}'. Skipping|manifest.json|" + d + "/d",
                                       "I Mod load order: {Order}|e v1.0"));
  EXPECT_TRUE(log.sink->events()[2].exception.has_value());
}

TEST(ModPackageLocator, DependencyOrderAndSkips) {
  // Folder names fix the order in which mods are taken up. In the cycle, A leads to B and B back
  // to the unfinished A: the circular line names A, then B is skipped because of A, and A because
  // of B. A skipped mod takes its dependents with it, as D falls with A in the last case.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> folders;  // folder -> manifest
    std::vector<std::string> order;
    std::vector<std::string> errors;
  } cases[] = {
      {"dependencies first, in listed order",
       {{"1", manifestJson("A", "1.0", dep("B") + "," + dep("C"))}, {"2", manifestJson("C", "1.0")},
        {"3", manifestJson("B", "1.0")}},
       {"B", "C", "A"},
       {}},
      {"cycle",
       {{"1", manifestJson("A", "1.0", dep("B"))}, {"2", manifestJson("B", "1.0", dep("A"))}},
       {},
       {"E Circular mod dependency involving '{Id}'. Skipping|A",
        "E Mod '{Id}' is skipped because its dependency '{DependencyId}' could not be loaded|B|A",
        "E Mod '{Id}' is skipped because its dependency '{DependencyId}' could not be loaded|A|B"}},
      {"too old",
       {{"1", manifestJson("A", "1.0", dep("B", "1.10"))}, {"2", manifestJson("B", "1.9.0")}},
       {"B"},
       {"E Mod '{Id}' needs '{DependencyId}' {MinimumVersion} or newer, found {FoundVersion}. Skipping|A|B|1.10|1.9.0"}},
      {"lone integer minimum against 10.0",
       {{"1", manifestJson("A", "1.0", dep("B", "2"))}, {"2", manifestJson("B", "10.0")}},
       {"B", "A"},
       {}},
      {"every problem of one mod",
       {{"1", manifestJson("A", "1.0", dep("Z") + "," + dep("B", "2.0") + "," + dep("Y"))},
        {"2", manifestJson("B", "1.0")}},
       {"B"},
       {"E Mod '{Id}' depends on '{DependencyId}', which is not installed. Skipping|A|Z",
        "E Mod '{Id}' needs '{DependencyId}' {MinimumVersion} or newer, found {FoundVersion}. Skipping|A|B|2.0|1.0",
        "E Mod '{Id}' depends on '{DependencyId}', which is not installed. Skipping|A|Y"}},
      {"missing, null and id-less dependencies",
       {{"1", manifestJson("A", "1.0", dep("Z"))}, {"2", manifestJson("B", "1.0", "null")},
        {"3", manifestJson("C", "1.0", "{}")}, {"4", manifestJson("D", "1.0", dep("A"))}},
       {},
       {"E Mod '{Id}' depends on '{DependencyId}', which is not installed. Skipping|A|Z",
        "E Mod '{Id}' depends on '{DependencyId}', which is not installed. Skipping|B|null",
        "E Mod '{Id}' depends on '{DependencyId}', which is not installed. Skipping|C|null",
        "E Mod '{Id}' is skipped because its dependency '{DependencyId}' could not be loaded|D|A"}},
  };
  for (const auto& c : cases) {
    ScratchDir mods;
    for (const auto& [folder, json] : c.folders) mods.write(folder + "/manifest.json", json);
    CapturedLog log;
    EXPECT_EQ(ids(ModPackageLocator(log.logger).Locate(mods.str())), c.order) << c.name;
    // Only Error lines are compared, so the cases need not repeat the load order line, which comes
    // at Info.
    auto errors = log.lines(LogLevel::Error);
    EXPECT_EQ(errors, c.errors) << c.name;
  }
}

TEST(ModPackageLocator, MissingAndEmptyModsFolders) {
  ScratchDir mods;
  CapturedLog log;
  EXPECT_THAT(ModPackageLocator(log.logger).Locate(mods.str()), IsEmpty());
  EXPECT_THAT(ModPackageLocator(log.logger).Locate(mods.str() + "/absent"), IsEmpty());
  // An empty folder still ends with the load order line, with nothing after the bar; a missing one
  // logs an error and no order. Neither throws.
  EXPECT_THAT(log.lines(), ElementsAre("I Mod load order: {Order}|",
                                       "E Mods directory '{ModsDirectory}' not found|" + mods.str() + "/absent"));
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods
