// The records of the web JSON serializer in both namings, and the strictness of reading.
#include <gtest/gtest.h>

#include "server/web/content/mod_manager.hpp"
#include "server/web/web_records.hpp"

using namespace Halyard;
using namespace Halyard::Web;

// Each record is written under both options and compared as a whole string, so a moved member, a
// left-out null or a changed escape fails here even where the JSON would still mean the same.
TEST(WebJson, RecordsWriteBothNamingsInDeclarationOrder) {
  struct Case {
    std::string name;
    std::string context;
    std::string http;
  };
  AuthMeResponse me{7, "0f8fad5b-d9cb-469f-a165-70867728950e", "Ann \"A\" <b>", std::nullopt, true, false,
                    {"users.manage", "players.manage"}};
  ServerStatusResponse status{12, "host", false, std::nullopt, std::nullopt};
  const std::vector<Case> cases = {
      {"error", WebJson::Serialize(Error{"RateLimit.Exceeded"}, WebJsonOptions::Context()),
       WebJson::Serialize(Error{"RateLimit.Exceeded"}, WebJsonOptions::Http())},
      {"me", WebJson::Serialize(me, WebJsonOptions::Context()), WebJson::Serialize(me, WebJsonOptions::Http())},
      {"status", WebJson::Serialize(status, WebJsonOptions::Context()), WebJson::Serialize(status, WebJsonOptions::Http())},
      {"setup", WebJson::Serialize(SetupStatusResponse{true}, WebJsonOptions::Context()),
       WebJson::Serialize(SetupStatusResponse{true}, WebJsonOptions::Http())},
      {"online", WebJson::Serialize(PlayersOnlineResponse{3}, WebJsonOptions::Context()),
       WebJson::Serialize(PlayersOnlineResponse{3}, WebJsonOptions::Http())},
  };
  // Matched to cases by index, Context text first and Http text second. A new case needs its pair
  // at the same position, since the loop below is bounded by cases alone.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"({"Code":"RateLimit.Exceeded"})", R"({"code":"RateLimit.Exceeded"})"},
      {R"({"Id":7,"SubjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","Username":"Ann \u0022A\u0022 \u003Cb\u003E","AvatarUrl":null,"IsActive":true,"IsSuperuser":false,"Permissions":["users.manage","players.manage"]})",
       R"({"id":7,"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","username":"Ann \"A\" <b>","avatarUrl":null,"isActive":true,"isSuperuser":false,"permissions":["users.manage","players.manage"]})"},
      {R"({"UptimeSeconds":12,"ServerName":"host","IsBanned":false,"AppealUrl":null,"Reason":null})",
       R"({"uptimeSeconds":12,"serverName":"host","isBanned":false,"appealUrl":null,"reason":null})"},
      {R"({"Initialized":true})", R"({"initialized":true})"},
      {R"({"Count":3})", R"({"count":3})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].context, expected[i].first) << cases[i].name;
    EXPECT_EQ(cases[i].http, expected[i].second) << cases[i].name;
  }
}

// One naming rule for the record tables and the documents written by hand.
TEST(WebJson, TheHttpNamingRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SubjectId", "subjectId"}, {"Id", "id"},   {"ID", "id"},           {"IPAddress", "ipAddress"}, {"URLs", "urLs"},
      {"EcsP50Ms", "ecsP50Ms"},   {"P99", "p99"}, {"ABcD", "aBcD"},       {"sub", "sub"},             {"", ""},
      {"X", "x"},                 {"A1B", "a1B"}, {"access_token", "access_token"},
  };
  for (const auto& [declared, http] : cases) {
    EXPECT_EQ(JsonPropertyName(declared, WebJsonNaming::Http), http) << declared;
    EXPECT_EQ(JsonPropertyName(declared, WebJsonNaming::Context), declared) << declared;
    // The name matcher has to agree with the name writer on every pair, the empty name included.
    EXPECT_TRUE(IsHttpNameOf(declared, http)) << declared;
  }
  EXPECT_FALSE(IsHttpNameOf("IPAddress", "iPAddress"));  // only the first letter lowered: off the rule

  // The mods list through its record tables: the hash first, absent texts as null.
  HashedManifest mod;
  mod.Hash = "ab";
  mod.UniqueId = "addon";
  mod.Version = "1.0";
  mod.Author = "Wren";
  // A dependency without a minimum version still writes the member, as null.
  mod.Dependencies = {{"core", std::nullopt}};
  EXPECT_EQ(WebJson::Serialize(ModInfo{std::nullopt, {mod}}, WebJsonOptions::Http()),
            R"({"loaderVersion":null,"mods":[{"hash":"ab","uniqueId":"addon","name":null,"version":"1.0","author":"Wren",)"
            R"("link":null,"description":null,"dependencies":[{"uniqueId":"core","minimumVersion":null}]}]})");
  // An empty list is written as [], whereas the absent loader version is null.
  EXPECT_EQ(WebJson::Serialize(ModInfo{}, WebJsonOptions::Context()), R"({"LoaderVersion":null,"Mods":[]})");
}

TEST(WebJson, ReadsEitherNamingAndRefusesLooseDocuments) {
  // PIN is neither the declared nor the Http spelling, so names are matched without regard to
  // case. The value stays text, which keeps its leading zero.
  EXPECT_EQ(WebJson::Deserialize<VerifyPinRequest>(R"({"PIN":"012345"})").Pin, "012345");
  // An explicit null and a missing member both read as no value, and an unknown member is skipped
  // along with everything nested in it.
  EXPECT_EQ(WebJson::Deserialize<VerifyPinRequest>(R"({"pin":null,"extra":[1,{"a":2}]})").Pin, std::nullopt);
  EXPECT_EQ(WebJson::Deserialize<VerifyPinRequest>("{}").Pin, std::nullopt);
  const auto token = WebJson::Deserialize<OidcTokenResponse>(
      R"({"id_token":"a.b.c","refresh_token":"r","error_description":"x","Expires_In":3600})");
  EXPECT_EQ(token.IdToken, "a.b.c");
  EXPECT_EQ(token.ExpiresIn, 3600);
  EXPECT_EQ(token.ErrorDescription, "x");
  EXPECT_EQ(WebJson::Deserialize<OidcTokenResponse>("{}").ExpiresIn, std::nullopt);
  // An enum is read from its name in any case or from its number, but written as its declared
  // name: Http naming lowers member names, not enum values.
  EXPECT_EQ(WebJson::Deserialize<GamePlayerSort>(R"("joincount")"), GamePlayerSort::JoinCount);
  EXPECT_EQ(WebJson::Deserialize<GamePlayerSort>("2"), GamePlayerSort::JoinCount);
  EXPECT_EQ(WebJson::Serialize(GamePlayerSort::JoinCount, WebJsonOptions::Http()), R"("JoinCount")");

  // Each document has a single defect, so one that is accepted shows which rule was loosened.
  for (const std::string bad : {
           R"({"expires_in":"3600"})",    // quoted number
           R"({"expires_in":1.5})",       // fraction for an integer
           R"({"id_token":1})",           // number for text
           R"({"id_token":"a",})",        // trailing comma
           R"({"id_token":"a"} // c)",    // comment
           R"([])",                       // wrong kind
       }) {
    EXPECT_ANY_THROW(WebJson::Deserialize<OidcTokenResponse>(bad)) << bad;
  }
  EXPECT_ANY_THROW(WebJson::Deserialize<SetupStatusResponse>(R"({"initialized":"true"})"));
  // A plain bool has no way to hold null, so null is refused here, unlike for the optional Pin
  // above.
  EXPECT_ANY_THROW(WebJson::Deserialize<SetupStatusResponse>(R"({"initialized":null})"));
  EXPECT_ANY_THROW(WebJson::Deserialize<GamePlayerSort>(R"("Newest")"));
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_ANY_THROW(WebJson::Deserialize<AuthMeResponse>(deep));
}

TEST(WebJson, DateTimesAndGuidsUseTheirFixedForms) {
  // The database form has a space and no zone. Parsing must succeed before the next line
  // dereferences the result.
  const auto stored = DateTime::Parse("2025-01-31 18:05:09");
  ASSERT_TRUE(stored);
  // No zone was given, so none is added on writing.
  EXPECT_EQ(stored->ToIsoText(), "2025-01-31T18:05:09");
  // Trailing zeros of the fraction are dropped, so .1200000 becomes .12, and the Z is kept.
  EXPECT_EQ(DateTime::Parse("2025-01-31T18:05:09.1200000Z")->ToIsoText(), "2025-01-31T18:05:09.12Z");
  // The offset is kept as written rather than converted to UTC.
  EXPECT_EQ(DateTime::Parse("2025-01-31T18:05:09+02:00")->ToIsoText(), "2025-01-31T18:05:09+02:00");
  EXPECT_EQ(DateTime::MinValue().ToDatabaseText(), "0001-01-01 00:00:00");
  // The shape is right but February has no 30th day; a date that can't be read gives an empty
  // result instead of throwing.
  EXPECT_FALSE(DateTime::Parse("2025-02-30 00:00:00"));
  EXPECT_FALSE(DateTime::Parse("yesterday"));
  // Upper-case digits are accepted on reading, but the written form is lower case.
  EXPECT_EQ(WebJson::Serialize(Core::Guid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"), WebJsonOptions::Http()),
            R"("0f8fad5b-d9cb-469f-a165-70867728950e")");
  EXPECT_EQ(WebJson::Deserialize<Core::Guid>(R"("0F8FAD5B-D9CB-469F-A165-70867728950E")").toString(),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Only the bare hyphenated form is shown to be read from JSON; the same value in braces is
  // refused.
  EXPECT_ANY_THROW(WebJson::Deserialize<Core::Guid>(R"("{0f8fad5b-d9cb-469f-a165-70867728950e}")"));
}
