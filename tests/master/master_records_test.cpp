// The master-server records: bytes as written (key order, set and unset optionals, the timestamp
// form), the readers' refusals with their exact texts, and the path rules of the client.
#include <gtest/gtest.h>

#include "native/errors.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/master/master_api_records.hpp"
#include "server/master/master_http_client.hpp"

namespace Halyard::Master {
namespace {

// The fraction is a whole number of 100 ns steps, so the seven decimals of the written form hold
// it exactly. A finer value would lose digits on the way out, and the round trip in EventBytes
// could no longer compare equal.
std::chrono::system_clock::time_point at2026() {
  // 2026-01-31 12:34:56.1234567 UTC
  return std::chrono::system_clock::time_point(std::chrono::seconds(1769862896)) + std::chrono::nanoseconds(123456700);
}

std::string json(const ServerTelemetryEventDto& e) {
  Core::JsonWriter w;
  Write(w, e);
  return w.take();
}

// Fills the required values and leaves the optional ones unset, so a test sees just the optional
// keys it adds itself. The game is not set here, yet the expected bytes carry it.
ServerTelemetryEventDto minimal() {
  ServerTelemetryEventDto e;
  e.Event = "heartbeat";
  e.Ts = at2026();
  e.ServerId = "00112233-4455-6677-8899-aabbccddeeff";
  e.Players = 3;
  return e;
}

// Texts go out with the serializer's standard escaping, which writes "+" as \u002B.
TEST(MasterRecords, EventBytes) {
  // Called directly, the formatter gives a plain "+"; the escape appears only once the text passes
  // through the JSON writer.
  EXPECT_EQ(FormatTimestamp(at2026()), "2026-01-31T12:34:56.1234567+00:00");
  auto e = minimal();
  EXPECT_EQ(json(e),
            R"({"event":"heartbeat","ts":"2026-01-31T12:34:56.1234567\u002B00:00","game":"Corvale",)"
            R"("serverId":"00112233-4455-6677-8899-aabbccddeeff","players":3})");
  // Two levels: the outer Option decides whether the key is written, the inner value whether it is
  // null. Region is set to nothing and comes out as null, while a field left unset, such as the
  // reason, has no key. Region is assigned before gamemode but written after it, as key order does
  // not follow assignment.
  e.Region = Option<NullableText>(std::nullopt);
  e.Gamemode = Option<NullableText>(std::string("pvp"));
  TelemetryListingDto listing;
  listing.Name = "N";
  listing.MaxPlayers = 16;
  listing.Host = "h.example";
  listing.Port = 7777;
  listing.Description = Option<NullableText>(std::nullopt);
  // The listing follows the same rule one level down: its description is set to nothing and
  // written as null, and requiresPassword is written as false although it was not assigned.
  e.Listing = Option<std::optional<TelemetryListingDto>>(listing);
  e.Mods = Option<std::optional<std::vector<std::string>>>(std::vector<std::string>{"a@1"});
  EXPECT_EQ(json(e),
            R"({"event":"heartbeat","ts":"2026-01-31T12:34:56.1234567\u002B00:00","game":"Corvale",)"
            R"("serverId":"00112233-4455-6677-8899-aabbccddeeff","players":3,"gamemode":"pvp","region":null,)"
            R"("listing":{"name":"N","maxPlayers":16,"host":"h.example","port":7777,"requiresPassword":false,)"
            R"("description":null},"mods":["a@1"]})");
  // The reader gives back what was written.
  EXPECT_EQ(ReadServerTelemetryEventDto(json(e)), e);
}

TEST(MasterRecords, WritersRefuseMissingRequiredValues) {
  auto e = minimal();
  // A missing required value is found when the event is written, not when it is built. The refusal
  // names the C++ member, "ServerId", whereas the readers name the JSON key.
  e.ServerId.reset();
  Core::JsonWriter w;
  try {
    Write(w, e);
    FAIL();
  } catch (const ArgumentNullException& ex) {
    EXPECT_EQ(ex.paramName(), "ServerId");
    EXPECT_EQ(ex.message(), "Property is required for class ServerTelemetryEventDto.");
  }
  // The check comes before the first byte, so a refused event leaves no half-written object in the
  // writer.
  EXPECT_TRUE(w.written().empty());
  UploadTelemetryEventsResponse r;
  // Marked as present but given no value: this is refused with a different exception from that for
  // a missing required value.
  r.IconRequested.IsSet = true;
  EXPECT_THROW(Write(w, r), InvalidOperationException);
  EXPECT_THROW(SupportedGameToText(static_cast<SupportedGame>(3)), InvalidOperationException);
}

TEST(MasterRecords, AnswerReaders) {
  // An unknown member is skipped whole, nested arrays and objects included, so the master server
  // can add fields without breaking this reader.
  auto ok = ReadUploadTelemetryEventsResponse(R"({"nextHeartbeatIn":30,"extra":{"nested":[1,{"x":2}]}})");
  EXPECT_EQ(ok.NextHeartbeatIn, 30);
  // An absent iconRequested stays distinguishable from one that was sent as false.
  EXPECT_FALSE(ok.IconRequested.IsSet);
  ok = ReadUploadTelemetryEventsResponse(R"({"nextHeartbeatIn":30,"iconRequested":true})");
  ASSERT_TRUE(ok.IconRequested.IsSet);
  EXPECT_EQ(ok.IconRequested.Value, true);

  auto ban = ReadBannedHeartbeatResponse(R"({"banned":true,"appealUrl":"https://appeal"})");
  EXPECT_TRUE(ban.Banned);
  EXPECT_EQ(ban.AppealUrl, "https://appeal");
  EXPECT_FALSE(ban.Reason.IsSet);

  struct Case {
    const char* body;
    const char* param;  // empty: any refusal
    const char* message;
  };
  // Absent and null get different texts. Names are case-sensitive, so "NextHeartbeatIn" counts as
  // absent. 2147483648 is one more than a 32-bit signed integer holds and is refused, not wrapped.
  const Case cases[] = {
      {R"({"nextHeartbeatIn":30,"iconRequested":null})", "iconRequested",
       "Property is not nullable for class UploadTelemetryEventsResponse."},
      {R"({"iconRequested":true})", "nextHeartbeatIn", "Property is required for class UploadTelemetryEventsResponse."},
      {R"({"nextHeartbeatIn":null})", "nextHeartbeatIn", "Property is not nullable for class UploadTelemetryEventsResponse."},
      {R"({"NextHeartbeatIn":30})", "nextHeartbeatIn", "Property is required for class UploadTelemetryEventsResponse."},
      {R"({"nextHeartbeatIn":"30"})", "", ""},
      {R"({"nextHeartbeatIn":2147483648})", "", ""},
      {R"({"nextHeartbeatIn":30,"iconRequested":1})", "", ""},
      {R"("text")", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      ReadUploadTelemetryEventsResponse(c.body);
      // Non-fatal, so the remaining rows still run after one body is wrongly accepted.
      ADD_FAILURE() << "read";
    } catch (const ArgumentException& ex) {
      EXPECT_EQ(ex.paramName(), c.param);
      EXPECT_EQ(ex.message(), c.message);
    } catch (const std::exception&) {
      // Other exception types are accepted only for rows with an empty param; a row that names one
      // must be refused with an ArgumentException.
      EXPECT_STREQ(c.param, "");
    }
  }
  EXPECT_THROW(ReadBannedHeartbeatResponse(R"({"banned":true})"), ArgumentException);
}

TEST(MasterHttpClient, PathRules) {
  // A trailing slash on the base is absorbed, so both spellings give one slash at the join. A path
  // in the base, such as "/master", is kept.
  EXPECT_EQ(JoinBasePath("https://m.example/", "/api/telemetry/events"), "https://m.example/api/telemetry/events");
  EXPECT_EQ(JoinBasePath("https://m.example", "/api/telemetry/events"), "https://m.example/api/telemetry/events");
  EXPECT_EQ(JoinBasePath("http://127.0.0.1:8080/master", "/api/telemetry/events"),
            "http://127.0.0.1:8080/master/api/telemetry/events");
  // Here the base's own path is dropped and only scheme, host and port remain, so "/master" does
  // not appear in the icon address.
  EXPECT_EQ(ResolveAbsolutePath("http://127.0.0.1:8080/master", "/api/serverlist/icon"),
            "http://127.0.0.1:8080/api/serverlist/icon");
  EXPECT_EQ(StandardReasonPhrase(503), "Service Unavailable");
}

TEST(MasterHttpClient, HeaderSelection) {
  struct Case {
    std::string type;
    bool json;
  };
  // Case is ignored, and blanks may stand before the ";" of a parameter but not in front of the
  // type. A "+json" suffix counts only after one non-empty type and a non-empty subtype:
  // "application/+json", "/x+json" and "a/b/c+json" each fail one of these.
  for (const auto& c : std::vector<Case>{{"application/json", true},
                                         {"Application/JSON; charset=utf-8", true},
                                         {"application/json \t;x", true},
                                         {"application/problem+json", true},
                                         {"application/vnd.halyard+JSON", true},
                                         {"application/json-patch+json", true},
                                         {"text/plain", false},
                                         {"application/+json", false},
                                         {"/x+json", false},
                                         {"application/json x", false},
                                         {" application/json", false},
                                         {"a/b/c+json", false},
                                         {"application/jsonp", false},
                                         {" \t", false},
                                         {"", false}}) {
    EXPECT_EQ(ClientUtils::IsJsonMime(c.type), c.json) << c.type;
  }
  using Types = std::vector<std::string>;
  EXPECT_FALSE(ClientUtils::SelectHeaderContentType({}));
  // The first JSON type wins even when it is not first in the list; with none, the first entry is
  // taken.
  EXPECT_EQ(ClientUtils::SelectHeaderContentType({"text/plain", "application/problem+json"}), "application/problem+json");
  EXPECT_EQ(ClientUtils::SelectHeaderContentType({"text/plain", "image/png"}), "text/plain");
  EXPECT_FALSE(ClientUtils::SelectHeaderAcceptArray({}));
  // Plain application/json beats other JSON types and comes back in lower case whatever the
  // input's spelling. Without it the whole list is returned in its order.
  EXPECT_EQ(ClientUtils::SelectHeaderAcceptArray({"application/problem+json", "APPLICATION/JSON"}), Types{"application/json"});
  EXPECT_EQ(ClientUtils::SelectHeaderAcceptArray({"text/plain", "application/problem+json"}),
            (Types{"text/plain", "application/problem+json"}));
}

}  // namespace
}  // namespace Halyard::Master
