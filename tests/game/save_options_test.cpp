/*
 * Checks how save settings are read from layered configuration, JSON text first and environment
 * variables on top. The binding tests build a Configuration through one helper, pass it to the
 * binder and compare the typed fields. The failure tests look at the conversion error and the
 * cause nested in it. Separate tests cover the duration parser on its own and the options as a
 * lazily bound service.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

#include "native/errors.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/game/module/save_options.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using namespace Halyard::Core::Hosting;
using namespace std::chrono_literals;

namespace {

// The environment source is added last, so its values win over the JSON. Without env it gets a
// list that holds nothing but the terminating null, so no variable takes part.
Configuration fromJson(std::string_view json, const char* const* env = nullptr) {
  static const char* const noEnv[] = {nullptr};
  return ConfigurationBuilder()
      .addJsonText(json, "config.json")
      .addEnvironmentVariables("RELAY_", env ? env : noEnv)
      .build();
}

void expectDefaults(const SaveOptions& o) {
  EXPECT_EQ(o.RootPath, "saves");
  EXPECT_EQ(o.Format, SaveFormatId::Json);
  EXPECT_EQ(o.Compression, CompressionLevel::Fastest);
  // TimeSpan counts ticks of 100 nanoseconds: 3,000,000,000 of them are 300 seconds, or 5 minutes,
  // and the 300,000,000 below are 30 seconds.
  EXPECT_EQ(o.AutosaveInterval, TimeSpan(3'000'000'000));
  EXPECT_EQ(o.ShutdownDrainTimeout, TimeSpan(300'000'000));
  EXPECT_FALSE(o.SegmentBackups);
}

TEST(SaveOptions, DefaultsHoldWithoutKeysToBind) {
  expectDefaults(SaveOptions{});
  // Keys that must not bind: RootPath under another section, Save as a plain value without
  // children, and RootPath one level too deep, at Save:Nested:RootPath. Unknown keys are ignored
  // and raise no error.
  for (const char* json : {R"({})", R"({"Other":{"RootPath":"x"}})", R"({"Save":"somewhere"})", R"({"Save":{}})",
                           R"({"Save":{"Unknown":"1","Nested":{"RootPath":"x"}}})"}) {
    SCOPED_TRACE(json);
    expectDefaults(SaveOptions::Bind(fromJson(json)));
  }
}

TEST(SaveOptions, BindsEveryKeyFromJson) {
  // Enum names match without regard to case, and the boolean may have spaces around it. In
  // 1.02:03:04.5 the part before the first dot is days and the part after the last is a fraction
  // of a second, so .5 gives 500 ms.
  const auto o = SaveOptions::Bind(fromJson(R"({"Save":{
      "RootPath":"/srv/world","Format":"JSON","Compression":"nocompression",
      "AutosaveInterval":"00:01:30","ShutdownDrainTimeout":"1.02:03:04.5","SegmentBackups":" TRUE "}})"));
  EXPECT_EQ(o.RootPath, "/srv/world");
  EXPECT_EQ(o.Format, SaveFormatId::Json);
  EXPECT_EQ(o.Compression, CompressionLevel::NoCompression);
  EXPECT_EQ(o.AutosaveInterval, 90s);
  EXPECT_EQ(o.ShutdownDrainTimeout, 24h + 2h + 3min + 4s + 500ms);
  EXPECT_TRUE(o.SegmentBackups);
}

TEST(SaveOptions, ValueForms) {
  struct Case {
    const char* json;
    void (*check)(const SaveOptions&);
  };
  // Enums accept a name in any case or a number, which is stored as it is: 7 for Format, -5 for
  // Compression. A bare number as a duration means days, so 2 is 48 hours. A null leaves the
  // default of 5 minutes, and a negative duration is accepted.
  const Case cases[] = {
      {R"({"Save":{"RootPath":""}})", [](const SaveOptions& o) { EXPECT_EQ(o.RootPath, ""); }},
      {R"({"save":{"rootpath":"lower"}})", [](const SaveOptions& o) { EXPECT_EQ(o.RootPath, "lower"); }},
      {R"({"Save":{"AutosaveInterval":""}})", [](const SaveOptions& o) { EXPECT_EQ(o.AutosaveInterval, 5min); }},
      {R"({"Save":{"AutosaveInterval":null}})", [](const SaveOptions& o) { EXPECT_EQ(o.AutosaveInterval, 5min); }},
      {R"({"Save":{"AutosaveInterval":"-00:00:01"}})",
       [](const SaveOptions& o) { EXPECT_EQ(o.AutosaveInterval, -1s); }},
      {R"({"Save":{"AutosaveInterval":2}})", [](const SaveOptions& o) { EXPECT_EQ(o.AutosaveInterval, 48h); }},
      {R"({"Save":{"ShutdownDrainTimeout":"0"}})",
       [](const SaveOptions& o) { EXPECT_EQ(o.ShutdownDrainTimeout, 0s); }},
      {R"({"Save":{"Format":"1"}})", [](const SaveOptions& o) { EXPECT_EQ(o.Format, SaveFormatId::Json); }},
      {R"({"Save":{"Format":7}})", [](const SaveOptions& o) { EXPECT_EQ(static_cast<int>(o.Format), 7); }},
      {R"({"Save":{"Format":""}})", [](const SaveOptions& o) { EXPECT_EQ(o.Format, SaveFormatId::Json); }},
      {R"({"Save":{"Compression":"SMALLESTSIZE"}})",
       [](const SaveOptions& o) { EXPECT_EQ(o.Compression, CompressionLevel::SmallestSize); }},
      {R"({"Save":{"Compression":0}})",
       [](const SaveOptions& o) { EXPECT_EQ(o.Compression, CompressionLevel::Optimal); }},
      {R"({"Save":{"Compression":"-5"}})",
       [](const SaveOptions& o) { EXPECT_EQ(static_cast<int>(o.Compression), -5); }},
      {R"({"Save":{"SegmentBackups":false}})", [](const SaveOptions& o) { EXPECT_FALSE(o.SegmentBackups); }},
      {R"({"Save":{"SegmentBackups":true}})", [](const SaveOptions& o) { EXPECT_TRUE(o.SegmentBackups); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    c.check(SaveOptions::Bind(fromJson(c.json)));
  }
}

TEST(SaveOptions, EnvironmentVariablesOverrideTheFile) {
  // A double underscore stands for the level separator, so after the RELAY_ prefix Save__RootPath
  // addresses Save:RootPath. 00:10 has two parts, read as hours and minutes, hence 10 minutes and
  // not 10 seconds.
  const char* env[] = {"RELAY_Save__RootPath=env-saves",       "RELAY_Save__Format=json",
                       "RELAY_Save__Compression=Optimal",      "RELAY_Save__AutosaveInterval=00:10",
                       "RELAY_Save__ShutdownDrainTimeout=00:00:05", "RELAY_Save__SegmentBackups=true",
                       nullptr};
  const auto o = SaveOptions::Bind(fromJson(R"({"Save":{"RootPath":"file","AutosaveInterval":"1"}})", env));
  EXPECT_EQ(o.RootPath, "env-saves");
  EXPECT_EQ(o.Format, SaveFormatId::Json);
  EXPECT_EQ(o.Compression, CompressionLevel::Optimal);
  EXPECT_EQ(o.AutosaveInterval, 10min);
  EXPECT_EQ(o.ShutdownDrainTimeout, 5s);
  EXPECT_TRUE(o.SegmentBackups);

  // An environment variable alone makes the section exist.
  const char* only[] = {"RELAY_SAVE__SEGMENTBACKUPS=True", nullptr};
  EXPECT_TRUE(SaveOptions::Bind(fromJson("{}", only)).SegmentBackups);
}

TEST(SaveOptions, BadValuesFailWithThePathAndTheCause) {
  struct Case {
    const char* key;
    const char* text;
    const char* type;
    const std::type_info& cause;
  };
  // FormatException means text of the wrong form, OverflowException a number outside the enum's
  // range: 256 and -1 do not fit Format. Durations report FormatException for both: 99999999 days
  // is well formed but too long. Minutes stop at 59 and hours at 23, a fraction has at most seven
  // digits, and 1.5 fails because days before a dot need a time after it.
  const Case cases[] = {
      {"Format", "Binary", "SaveFormatId", typeid(FormatException)},
      {"Format", "256", "SaveFormatId", typeid(OverflowException)},
      {"Format", "-1", "SaveFormatId", typeid(OverflowException)},
      {"Compression", "Best", "CompressionLevel", typeid(FormatException)},
      {"Compression", " ", "CompressionLevel", typeid(FormatException)},
      {"Compression", "99999999999", "CompressionLevel", typeid(OverflowException)},
      {"AutosaveInterval", "soon", "TimeSpan", typeid(FormatException)},
      {"AutosaveInterval", "00:60", "TimeSpan", typeid(FormatException)},
      {"AutosaveInterval", "24:00:00", "TimeSpan", typeid(FormatException)},
      {"AutosaveInterval", "00:00:01.12345678", "TimeSpan", typeid(FormatException)},
      {"ShutdownDrainTimeout", "1.5", "TimeSpan", typeid(FormatException)},
      {"ShutdownDrainTimeout", "99999999", "TimeSpan", typeid(FormatException)},
      {"SegmentBackups", "yes", "Boolean", typeid(FormatException)},
      {"SegmentBackups", "1", "Boolean", typeid(FormatException)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    const std::string json = std::string(R"({"Save":{")") + c.key + R"(":")" + c.text + R"("}})";
    try {
      SaveOptions::Bind(fromJson(json));
      ADD_FAILURE() << "no error";
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Failed to convert configuration value '") + c.text +
                                           "' at 'Save:" + c.key + "' to type '" + c.type + "'.");
      try {
        // Returns normally when e carries no nested exception, and then the next line reports
        // that; otherwise it throws the cause into the catch below.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause attached";
      } catch (const Exception& cause) {
        EXPECT_EQ(typeid(cause), c.cause) << cause.what();
      }
    }
  }
}

TEST(SaveOptions, BindingStopsAtTheFirstBadKey) {
  SaveOptions o;
  const auto config = fromJson(R"({"Save":{"RootPath":"kept","AutosaveInterval":"x","SegmentBackups":"true"}})");
  // BindSection writes into the caller's object as it goes: RootPath is set before the bad
  // interval throws, and SegmentBackups, which comes after it, keeps its default. After a failure
  // the object is half bound.
  EXPECT_THROW(SaveOptions::BindSection(config.getSection("Save"), o), InvalidOperationException);
  EXPECT_EQ(o.RootPath, "kept");
  EXPECT_FALSE(o.SegmentBackups);
}

TEST(SaveOptions, TimeSpanForms) {
  struct Case {
    const char* text;
    std::optional<TimeSpan> value;
  };
  // Two parts are hours and minutes, three add seconds, four put days in front. The upper limit is
  // the largest signed 64-bit tick count, 10675199.02:48:05.4775807; one tick more gives nullopt,
  // not a wrapped value. Also refused are a leading plus, an hour of three digits such as 001, an
  // empty part, and a fraction without seconds.
  const Case cases[] = {
      {"00:01:30", 90s},
      {"1:2", 1h + 2min},
      {"  -3  ", -72h},
      {"10675199", TimeSpan(10'675'199LL * 864'000'000'000LL)},
      {"2.00:00:00.0000001", 48h + TimeSpan(1)},
      {"00:00:00.5", 500ms},
      {"1:02:03:04", 24h + 2h + 3min + 4s},
      {"00:00:59.9999999", 60s - TimeSpan(1)},
      {"10675199.02:48:05.4775807", TimeSpan::max()},
      {"10675199.02:48:05.4775808", std::nullopt},
      {"10675200", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"00:", std::nullopt},
      {":00", std::nullopt},
      {"00:00:00:00:00", std::nullopt},
      {"001:00", std::nullopt},
      {"00:00:00.", std::nullopt},
      {"+00:01", std::nullopt},
      {"1.00", std::nullopt},
      {"00:00.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTimeSpan(c.text), c.value);
  }
}

TEST(SaveOptions, RegisteredOptionsBindOnceOnFirstRead) {
  ServiceCollection good;
  ConfigurationExtensions::ConfigureSaveOptions(good, fromJson(R"({"Save":{"RootPath":"w"}})"));
  ServiceProvider provider(std::move(good));
  const auto first = provider.getRequired<SaveOptions>();
  EXPECT_EQ(first->RootPath, "w");
  // Compares the pointers, so a second binding would fail here even with equal values.
  EXPECT_EQ(provider.getRequired<SaveOptions>(), first);

  ServiceCollection bad;
  ConfigurationExtensions::ConfigureSaveOptions(bad, fromJson(R"({"Save":{"SegmentBackups":"yes"}})"));
  ServiceProvider failing(std::move(bad));  // building the provider reads nothing yet
  EXPECT_THROW(failing.getRequired<SaveOptions>(), InvalidOperationException);
}

}  // namespace
