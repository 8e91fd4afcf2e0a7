/*
 * Turns the telemetry records into JSON, reads them back, and renders them as text through
 * ToString. Writers check required references and then emit their keys in a fixed order; Serialize
 * drives the request writer, which calls the event writer, which calls the listing writer. Readers
 * parse a document, gather its members in one pass through walk, and only afterwards test for
 * missing and null keys before filling the result. A value of the wrong kind can therefore raise
 * during the pass, ahead of those tests. No state is kept between calls: everything lives in
 * locals or in the writer passed in.
 */
#include "server/master/master_api_records.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "native/errors.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"

namespace Halyard::Master {

using Core::JsonElement;
using Core::JsonValueKind;
using Core::JsonWriter;

namespace {

// Writers pass the record's field spelling, such as "Name", while readers pass the JSON key, such
// as "name", so the reported parameter name also tells which direction failed.
[[noreturn]] void requiredOnWrite(const char* property, const char* record) {
  throw ArgumentNullException(property, fmt::format("Property is required for class {}.", record));
}
[[noreturn]] void missingOnRead(const char* property, const char* record) {
  // ArgumentException takes the message first and the parameter name second, the reverse of
  // ArgumentNullException; keep each order when adding a check.
  throw ArgumentException(fmt::format("Property is required for class {}.", record), property);
}
[[noreturn]] void nullOnRead(const char* property, const char* record) {
  throw ArgumentNullException(property, fmt::format("Property is not nullable for class {}.", record));
}

void writeNullableText(JsonWriter& w, std::string_view key, const NullableText& text) {
  w.writePropertyName(key);
  if (text)
    w.writeStringValue(*text);
  else
    w.writeNullValue();
}
void writeOptionalText(JsonWriter& w, std::string_view key, const Option<NullableText>& option) {
  if (option.IsSet) writeNullableText(w, key, option.Value);
}

// A field as read: absent, null, or a value.
struct Field {
  bool present = false;
  std::optional<JsonElement> value;  // none when null
};

// The text is copied into an owned string, because the document it comes from is a local of the
// reader and ends with that call.
NullableText readText(const JsonElement& e) {
  if (e.isNull()) return std::nullopt;
  return std::string(e.getString());
}
std::optional<std::int32_t> readInt32(const JsonElement& e) {
  if (e.isNull()) return std::nullopt;
  return e.getInt32();
}
std::optional<bool> readBool(const JsonElement& e) {
  if (e.isNull()) return std::nullopt;
  // There is no coercion: a string "true" or a number 1 raises here, while null has already
  // returned as none and is judged later by the caller.
  if (!e.isBoolean()) throw InvalidOperationException("The JSON value could not be converted to a boolean: a boolean was expected.");
  return e.getBoolean();
}

// The members of an object at its own depth, matched exactly; a repeated key keeps the last value.
template <typename OnMember>
void walk(const JsonElement& root, OnMember&& onMember) {
  // Returning without a callback leaves the caller's seen flags false, so a root of [] ends as a
  // missing required key rather than as a JsonException.
  if (root.isArray()) return;  // tolerated like an object, but it carries no properties
  if (!root.isObject())
    throw Core::JsonException("The JSON value could not be read: an object was expected.", 0, 0, 0);
  // Members are handed over in document order and duplicates are not filtered, so callbacks must
  // assign, not append, for the last one to win.
  for (const auto member : root.members()) onMember(member.name(), member);
}

// For ToString only: an unset option prints as nothing, a set null as the word null, and a set
// value as itself.
std::string optionText(const Option<NullableText>& o) {
  return o.IsSet ? (o.Value ? *o.Value : std::string("null")) : std::string();
}

// Reads a date-time with up to seven fraction digits and an optional zone, and returns the UTC
// instant. The output of FormatTimestamp is accepted here, so a written timestamp can be read
// back.
std::chrono::system_clock::time_point parseTimestamp(std::string_view text) {
  int y, mo, d, h, mi, s, n = 0;
  // The %n count is stored only when the whole pattern matched, and must equal 19, the length of
  // "2024-05-06T07:08:09". Six numbers alone would not do: "2024-5-6T7:8:9" also yields six, but
  // stops at 14 characters.
  if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19)
    throw FormatException("The timestamp is not in the expected form.");
  std::size_t pos = 19;
  std::int64_t ticks = 0;
  if (pos < text.size() && text[pos] == '.') {
    int digits = 0;
    ++pos;
    // Stops after seven digits, the resolution of one 100-nanosecond tick. An eighth digit stays
    // in the text, becomes part of the zone and is refused there.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 7) {
      ticks = ticks * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) throw FormatException("The timestamp is not in the expected form.");
    // Scales a short fraction up to ticks: ".25" is read as 25 with two digits, and five more
    // multiplications make it 2,500,000 ticks, a quarter of a second.
    for (; digits < 7; ++digits) ticks *= 10;
  }
  int offsetSeconds = 0;
  const std::string_view zone = text.substr(pos);
  // A timestamp without a zone is taken as UTC, the same as "Z".
  if (zone == "Z" || zone.empty()) {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int om = (zone[4] - '0') * 10 + (zone[5] - '0');
    // The sign covers both hours and minutes: "-03:30" gives -(3 * 3600 + 30 * 60) = -12,600
    // seconds.
    offsetSeconds = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    throw FormatException("The timestamp is not in the expected form.");
  }
  // The clock counts nanoseconds from 1970, which reach only the years 1678 to 2261.
  if (y < 1678 || y > 2261 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
    throw FormatException("The timestamp is out of range.");
  // The tm structure counts years from 1900 and months from zero, so May 2024 is stored as 124 and
  // 4.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the host's local zone and shift every
  // timestamp by it.
  const std::time_t t = timegm(&tm);
  // The offset is subtracted because local time runs ahead of UTC by that amount: 12:00 at +02:00
  // becomes 10:00 UTC. Each tick is 100 nanoseconds, hence the factor.
  return std::chrono::system_clock::time_point(std::chrono::seconds(t - offsetSeconds)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100));
}

}  // namespace

std::string_view SupportedGameToText(SupportedGame game) {
  switch (game) {
    case SupportedGame::Pellam:
      return "Pellam";
    case SupportedGame::Corvale:
      return "Corvale";
  }
  // Reached by a number that is no enumerator. Zero is one of these, since the values start at 1,
  // so a zero-initialised game raises with '0' in the message.
  throw InvalidOperationException(fmt::format("Value could not be handled: '{}'", static_cast<std::int32_t>(game)));
}

SupportedGame SupportedGameFromText(std::string_view text) {
  if (text == "Pellam") return SupportedGame::Pellam;
  if (text == "Corvale") return SupportedGame::Corvale;
  throw Core::JsonException(fmt::format("Could not convert '{}' to SupportedGame.", text), 0, 0, 0);
}

// Works in whole ticks of 100 nanoseconds and drops anything finer, so 150 nanoseconds past a
// second prints as .0000001.
std::string FormatTimestamp(std::chrono::system_clock::time_point utc) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(utc.time_since_epoch()).count() / 100;
  std::int64_t seconds = ticks / 10'000'000;
  std::int64_t fraction = ticks % 10'000'000;
  // Integer division rounds toward zero, so an instant before 1970 leaves a negative fraction. One
  // tick before the epoch gives 0 seconds and -1 tick; the correction makes it second -1 and
  // fraction 9,999,999, printed as 1969-12-31T23:59:59.9999999.
  if (fraction < 0) {
    fraction += 10'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

void Write(JsonWriter& w, const TelemetryListingDto& v) {
  if (!v.Name) requiredOnWrite("Name", "TelemetryListingDto");
  if (!v.Host) requiredOnWrite("Host", "TelemetryListingDto");
  w.writeStartObject();
  w.writeString("name", *v.Name);
  w.writeNumber("maxPlayers", v.MaxPlayers);
  w.writeString("host", *v.Host);
  w.writeNumber("port", v.Port);
  w.writeBoolean("requiresPassword", v.RequiresPassword);
  writeOptionalText(w, "description", v.Description);
  writeOptionalText(w, "country", v.Country);
  writeOptionalText(w, "iconHash", v.IconHash);
  w.writeEndObject();
}

void Write(JsonWriter& w, const ServerTelemetryEventDto& v) {
  if (!v.Event) requiredOnWrite("Event", "ServerTelemetryEventDto");
  if (!v.ServerId) requiredOnWrite("ServerId", "ServerTelemetryEventDto");
  // The nested listing is checked here as well as in its own writer, because that writer runs only
  // after the event's object has been opened and several keys are out.
  if (v.Listing.IsSet && v.Listing.Value) {
    if (!v.Listing.Value->Name) requiredOnWrite("Name", "TelemetryListingDto");
    if (!v.Listing.Value->Host) requiredOnWrite("Host", "TelemetryListingDto");
  }
  // Converted ahead of the opening brace, since an unknown game raises and would otherwise leave a
  // half-written object in the writer.
  const auto game = SupportedGameToText(v.Game);
  w.writeStartObject();
  w.writeString("event", *v.Event);
  w.writeString("ts", FormatTimestamp(v.Ts));
  w.writeString("game", game);
  w.writeString("serverId", *v.ServerId);
  w.writeNumber("players", v.Players);
  writeOptionalText(w, "gamemode", v.Gamemode);
  writeOptionalText(w, "region", v.Region);
  writeOptionalText(w, "version", v.VarVersion);
  writeOptionalText(w, "userGuid", v.UserGuid);
  writeOptionalText(w, "reason", v.Reason);
  if (v.Listing.IsSet) {
    w.writePropertyName("listing");
    if (v.Listing.Value)
      Write(w, *v.Listing.Value);
    else
      w.writeNullValue();
  }
  // Three cases stay distinct: unset writes no key, set without a list writes null, and an empty
  // list writes [].
  if (v.Mods.IsSet) {
    w.writePropertyName("mods");
    if (v.Mods.Value) {
      w.writeStartArray();
      for (const auto& mod : *v.Mods.Value) w.writeStringValue(mod);
      w.writeEndArray();
    } else {
      w.writeNullValue();
    }
  }
  w.writeEndObject();
}

void Write(JsonWriter& w, const UploadTelemetryEventsRequest& v) {
  if (!v.Events) requiredOnWrite("Events", "UploadTelemetryEventsRequest");
  // Looks at Event and ServerId across the whole list first, so a null one in the last event
  // raises before the earlier events are written.
  for (const auto& e : *v.Events) {
    if (!e.Event) requiredOnWrite("Event", "ServerTelemetryEventDto");
    if (!e.ServerId) requiredOnWrite("ServerId", "ServerTelemetryEventDto");
  }
  w.writeStartObject();
  w.writeStartArray("events");
  for (const auto& e : *v.Events) Write(w, e);
  w.writeEndArray();
  w.writeEndObject();
}

void Write(JsonWriter& w, const UploadTelemetryEventsResponse& v) {
  // Unlike the optional texts, this flag may not be set to null: unset leaves the key out, set
  // needs a value.
  if (v.IconRequested.IsSet && !v.IconRequested.Value)
    throw InvalidOperationException("Nullable object must have a value.");
  w.writeStartObject();
  w.writeNumber("nextHeartbeatIn", v.NextHeartbeatIn);
  if (v.IconRequested.IsSet) w.writeBoolean("iconRequested", *v.IconRequested.Value);
  w.writeEndObject();
}

void Write(JsonWriter& w, const BannedHeartbeatResponse& v) {
  if (!v.AppealUrl) requiredOnWrite("AppealUrl", "BannedHeartbeatResponse");
  w.writeStartObject();
  w.writeBoolean("banned", v.Banned);
  w.writeString("appealUrl", *v.AppealUrl);
  writeOptionalText(w, "reason", v.Reason);
  w.writeEndObject();
}

// The writer is local, so when Write raises the caller receives the exception and never a partial
// text.
std::string Serialize(const UploadTelemetryEventsRequest& request) {
  JsonWriter w(Core::JsonWriterOptions{false, Core::JsonEscaping::Default});
  Write(w, request);
  return w.take();
}

// Gathers both keys first and judges them afterwards. With a repeated key the last one counts even
// when it is null: 30 followed by null for nextHeartbeatIn ends in the not-nullable error.
UploadTelemetryEventsResponse ReadUploadTelemetryEventsResponse(std::string_view json) {
  const auto doc = Core::JsonDocument::parse(json);
  Field next, icon;
  std::optional<std::int32_t> nextValue;
  std::optional<bool> iconValue;
  walk(doc.root(), [&](std::string_view key, const JsonElement& e) {
    if (key == "nextHeartbeatIn") {
      next.present = true;
      nextValue = readInt32(e);
    } else if (key == "iconRequested") {
      icon.present = true;
      iconValue = readBool(e);
    }
  });
  constexpr const char* record = "UploadTelemetryEventsResponse";
  if (!next.present) missingOnRead("nextHeartbeatIn", record);
  if (!nextValue) nullOnRead("nextHeartbeatIn", record);
  // The key may be absent, which leaves the option unset, but a null is refused, matching what the
  // writer accepts.
  if (icon.present && !iconValue) nullOnRead("iconRequested", record);
  UploadTelemetryEventsResponse result;
  result.NextHeartbeatIn = *nextValue;
  if (icon.present) result.IconRequested = Option<std::optional<bool>>(iconValue);
  return result;
}

BannedHeartbeatResponse ReadBannedHeartbeatResponse(std::string_view json) {
  const auto doc = Core::JsonDocument::parse(json);
  bool bannedSeen = false, appealSeen = false, reasonSeen = false;
  std::optional<bool> banned;
  NullableText appeal, reason;
  walk(doc.root(), [&](std::string_view key, const JsonElement& e) {
    if (key == "banned") {
      bannedSeen = true;
      banned = readBool(e);
    } else if (key == "appealUrl") {
      appealSeen = true;
      appeal = readText(e);
    } else if (key == "reason") {
      reasonSeen = true;
      reason = readText(e);
    }
  });
  constexpr const char* record = "BannedHeartbeatResponse";
  // Both presence tests come before both null tests, so a null "banned" together with an absent
  // "appealUrl" reports the absent key.
  if (!bannedSeen) missingOnRead("banned", record);
  if (!appealSeen) missingOnRead("appealUrl", record);
  if (!banned) nullOnRead("banned", record);
  if (!appeal) nullOnRead("appealUrl", record);
  BannedHeartbeatResponse result;
  result.Banned = *banned;
  result.AppealUrl = appeal;
  // A null reason is kept as a set option, so writing the record again produces the key with null.
  if (reasonSeen) result.Reason = Option<NullableText>(reason);
  return result;
}

// Takes an element instead of text because the event reader calls it for the nested "listing"
// member of a document it has already parsed.
TelemetryListingDto ReadTelemetryListingDto(const JsonElement& root) {
  constexpr const char* record = "TelemetryListingDto";
  // An absent key and a null one both leave the optionals below empty; these flags tell the two
  // apart. Index i belongs to keys[i] further down, so the two orders must change together.
  bool seen[8] = {};
  NullableText name, host;
  std::optional<std::int32_t> maxPlayers, port;
  std::optional<bool> password;
  TelemetryListingDto result;
  walk(root, [&](std::string_view key, const JsonElement& e) {
    if (key == "name") seen[0] = true, name = readText(e);
    else if (key == "maxPlayers") seen[1] = true, maxPlayers = readInt32(e);
    else if (key == "host") seen[2] = true, host = readText(e);
    else if (key == "port") seen[3] = true, port = readInt32(e);
    else if (key == "requiresPassword") seen[4] = true, password = readBool(e);
    else if (key == "description") result.Description = Option<NullableText>(readText(e));
    else if (key == "country") result.Country = Option<NullableText>(readText(e));
    else if (key == "iconHash") result.IconHash = Option<NullableText>(readText(e));
  });
  const char* keys[] = {"name", "maxPlayers", "host", "port", "requiresPassword"};
  for (int i = 0; i < 5; ++i)
    if (!seen[i]) missingOnRead(keys[i], record);
  if (!name) nullOnRead("name", record);
  if (!maxPlayers) nullOnRead("maxPlayers", record);
  if (!host) nullOnRead("host", record);
  if (!port) nullOnRead("port", record);
  if (!password) nullOnRead("requiresPassword", record);
  result.Name = name;
  result.MaxPlayers = *maxPlayers;
  result.Host = host;
  result.Port = *port;
  result.RequiresPassword = *password;
  return result;
}

// Same scheme as the listing reader: required values go to locals, optional ones straight into the
// result, where an untouched option means the key was absent. Errors inside a nested listing
// surface during the pass, so they come before any complaint about the event's own missing keys.
ServerTelemetryEventDto ReadServerTelemetryEventDto(std::string_view json) {
  constexpr const char* record = "ServerTelemetryEventDto";
  const auto doc = Core::JsonDocument::parse(json);
  bool seen[5] = {};
  NullableText event, ts, game, serverId;
  std::optional<std::int32_t> players;
  ServerTelemetryEventDto result;
  walk(doc.root(), [&](std::string_view key, const JsonElement& e) {
    if (key == "event") seen[0] = true, event = readText(e);
    else if (key == "ts") seen[1] = true, ts = readText(e);
    else if (key == "game") seen[2] = true, game = readText(e);
    else if (key == "serverId") seen[3] = true, serverId = readText(e);
    else if (key == "players") seen[4] = true, players = readInt32(e);
    else if (key == "gamemode") result.Gamemode = Option<NullableText>(readText(e));
    else if (key == "region") result.Region = Option<NullableText>(readText(e));
    else if (key == "version") result.VarVersion = Option<NullableText>(readText(e));
    else if (key == "userGuid") result.UserGuid = Option<NullableText>(readText(e));
    else if (key == "reason") result.Reason = Option<NullableText>(readText(e));
    else if (key == "listing")
      result.Listing = Option<std::optional<TelemetryListingDto>>(
          e.isNull() ? std::nullopt : std::optional<TelemetryListingDto>(ReadTelemetryListingDto(e)));
    else if (key == "mods") {
      // A fresh list for each occurrence, so a repeated "mods" key replaces the earlier list
      // instead of extending it. Null stays none, while [] becomes an empty list.
      std::optional<std::vector<std::string>> mods;
      if (!e.isNull()) {
        mods.emplace();
        for (const auto item : e.elements()) mods->push_back(std::string(item.getString()));
      }
      result.Mods = Option<std::optional<std::vector<std::string>>>(std::move(mods));
    }
  });
  const char* keys[] = {"event", "ts", "game", "serverId", "players"};
  for (int i = 0; i < 5; ++i)
    if (!seen[i]) missingOnRead(keys[i], record);
  if (!event) nullOnRead("event", record);
  if (!ts) nullOnRead("ts", record);
  // A null game is reported as a failed enum conversion, not with the not-nullable error the other
  // required keys use.
  if (!game) throw Core::JsonException("Could not convert null to SupportedGame.", 0, 0, 0);
  if (!serverId) nullOnRead("serverId", record);
  if (!players) nullOnRead("players", record);
  result.Event = event;
  // The timestamp and the game are converted only after all presence and null tests, so a
  // malformed "ts" is not reported while "players" is missing.
  result.Ts = parseTimestamp(*ts);
  result.Game = SupportedGameFromText(*game);
  result.ServerId = serverId;
  result.Players = *players;
  return result;
}

// Doubled braces are fmt's escape for literal ones. A null Name or Host prints as nothing, whereas
// a set but null option prints as null.
std::string TelemetryListingDto::ToString() const {
  return fmt::format(
      "class TelemetryListingDto {{\n  Name: {}\n  MaxPlayers: {}\n  Host: {}\n  Port: {}\n  RequiresPassword: {}\n"
      "  Description: {}\n  Country: {}\n  IconHash: {}\n}}\n",
      Name.value_or(""), MaxPlayers, Host.value_or(""), Port, RequiresPassword, optionText(Description),
      optionText(Country), optionText(IconHash));
}

// The game appears as its number, 2 for Corvale, so an unknown value prints here instead of
// raising as it does when written. A listing or mod list that is unset or null prints as nothing.
std::string ServerTelemetryEventDto::ToString() const {
  return fmt::format(
      "class ServerTelemetryEventDto {{\n  Event: {}\n  Ts: {}\n  Game: {}\n  ServerId: {}\n  Players: {}\n"
      "  Gamemode: {}\n  Region: {}\n  VarVersion: {}\n  UserGuid: {}\n  Reason: {}\n  Listing: {}\n  Mods: {}\n}}\n",
      Event.value_or(""), FormatTimestamp(Ts), static_cast<int>(Game), ServerId.value_or(""), Players,
      optionText(Gamemode), optionText(Region), optionText(VarVersion), optionText(UserGuid), optionText(Reason),
      Listing.IsSet && Listing.Value ? Listing.Value->ToString() : std::string(),
      Mods.IsSet && Mods.Value ? fmt::format("{}", fmt::join(*Mods.Value, ", ")) : std::string());
}

// Prints the number of events, not their content; a null list and an empty one both show 0.
std::string UploadTelemetryEventsRequest::ToString() const {
  return fmt::format("class UploadTelemetryEventsRequest {{\n  Events: {}\n}}\n", Events ? Events->size() : 0);
}

std::string UploadTelemetryEventsResponse::ToString() const {
  return fmt::format("class UploadTelemetryEventsResponse {{\n  NextHeartbeatIn: {}\n  IconRequested: {}\n}}\n",
                     NextHeartbeatIn,
                     IconRequested.IsSet && IconRequested.Value ? (*IconRequested.Value ? "True" : "False") : "");
}

std::string BannedHeartbeatResponse::ToString() const {
  return fmt::format("class BannedHeartbeatResponse {{\n  Banned: {}\n  AppealUrl: {}\n  Reason: {}\n}}\n",
                     Banned ? "True" : "False", AppealUrl.value_or(""), optionText(Reason));
}

}  // namespace Halyard::Master
