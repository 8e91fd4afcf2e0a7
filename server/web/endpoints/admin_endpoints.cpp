// /api/admin: game players (list, ban, kick, whitelist), players online, status and settings.
// Relay effects of a transaction route (ticket revocation, kicks) run only once its writes have
// committed, so a failed commit never leaves a player kicked but not banned.
#include <unistd.h>

#include <ctime>
#include <unordered_set>

#include "native/errors.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/endpoints/endpoint_records.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/endpoints/player_access_service.hpp"
#include "server/web/outside_text.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web {

namespace {


// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimWhitespace(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsNoCase(std::string_view a, std::string_view b) { return equalsIgnoreCase(a, b); }

// Decimal 32-bit integer with an optional sign and surrounding white space.
std::optional<std::int32_t> parseInt32(std::string_view text) {
  text = trimWhitespace(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Eleven digits at most keep the sum below within 64 bits, so it cannot overflow before the
  // range check. Leading zeros count towards the eleven.
  if (text.empty() || text.size() > 11) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Negating before the range check lets -2147483648 through, while 2147483648 is refused.
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// A query value: absent or empty gives the default; a present value that does not bind is an error.
struct QueryBinder {
  // A view, so the request's query text must outlive the binder.
  std::string_view query;
  // Once set it stays set, so a handler can read all its parameters and test for a bad one once at
  // the end.
  bool failed = false;

  std::optional<std::string> text(std::string_view name) const { return queryValue(query, name); }

  // A value that does not parse also returns the fallback; only `failed` tells it from an absent
  // one, so check the flag before using the result.
  std::int32_t int32(std::string_view name, std::int32_t fallback) {
    const auto value = text(name);
    if (!value || value->empty()) return fallback;
    const auto parsed = parseInt32(*value);
    if (!parsed) failed = true;
    return parsed.value_or(fallback);
  }
  // None means absent, empty or unparsable; again only `failed` marks the last case.
  std::optional<std::int32_t> optionalInt32(std::string_view name) {
    const auto value = text(name);
    if (!value || value->empty()) return std::nullopt;
    const auto parsed = parseInt32(*value);
    if (!parsed) failed = true;
    return parsed;
  }
  // Takes "true" and "false" in any letter case with blanks around them. Other text, "1" included,
  // sets `failed`.
  bool boolean(std::string_view name) {
    const auto value = text(name);
    if (!value || value->empty()) return false;
    const auto t = trimWhitespace(*value);
    if (equalsNoCase(t, "true")) return true;
    if (equalsNoCase(t, "false")) return false;
    failed = true;
    return false;
  }
  template <typename E>
  E enumeration(std::string_view name, E fallback) {
    const auto value = text(name);
    if (!value || value->empty()) return fallback;
    // The position in Names is the enumerator's value, so the two must keep the same order. Names
    // match exactly, letter case included, and are not trimmed.
    for (std::size_t i = 0; i < std::size(JsonEnum<E>::Names); ++i) {
      if (*value == JsonEnum<E>::Names[i]) return static_cast<E>(i);
    }
    if (const auto number = parseInt32(*value)) return static_cast<E>(*number);
    failed = true;
    return fallback;
  }
};

// Both the lookup and the dereference take a parsable userGuid for granted, so call this only
// under a route pattern with {userGuid:guid}.
Core::Guid routeGuid(RequestContext& context) { return *Core::Guid::tryParse(context.RouteValues.at("userGuid")); }

void notFound(RequestContext& context) { WriteJson(context, 404, Error{"Players.NotFound"}, WebJsonOptions::Http()); }

// A date-time as UTC: an offset or "Z" converts by itself, a value without one is the server's
// local time.
DateTime toUtc(const DateTime& value) {
  if (value.Kind == DateTimeKind::Utc) return value;
  std::int64_t offsetSeconds = value.OffsetMinutes * 60LL;
  if (value.Kind == DateTimeKind::Unspecified) {
    // The wall time is first counted as seconds since 1970 as if it were UTC; gmtime_r then splits
    // it into the same calendar fields, which mktime reads as local time.
    const auto unixDays = DateTime::FromParts(1970, 1, 1, 0, 0, 0).Ticks;
    const std::time_t wall = static_cast<std::time_t>((value.Ticks - unixDays) / DateTime::TicksPerSecond);
    std::tm fields{};
    ::gmtime_r(&wall, &fields);
    // gmtime_r leaves this at 0, which would force standard time; -1 makes mktime decide whether
    // summer time applies on that date.
    fields.tm_isdst = -1;
    const std::time_t instant = ::mktime(&fields);
    // The difference is the zone's offset at that moment. On a server two hours ahead, a wall time
    // of 18:00 is the instant 16:00, so 7200 seconds come off below. When mktime returns -1 the
    // offset is taken as zero.
    offsetSeconds = instant == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(wall - instant);
  }
  DateTime utc{value.Ticks - offsetSeconds * DateTime::TicksPerSecond, DateTimeKind::Utc, 0};
  // An offset can push a time on the first day below zero; it is then held at 0001-01-01 00:00:00.
  if (utc.Ticks < 0) utc.Ticks = 0;
  return utc;
}

// Used for log lines, so a user without a name claim gets a placeholder instead of an error.
std::string adminName(const RequestContext& context) {
  const auto name = context.User.FindFirst(ClaimTypes::Name);
  return name ? std::string(*name) : std::string("<unknown>");
}

std::string adminIdText(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : std::string("null"); }

// Works in stages: bind the query, take the overall counts, narrow the candidates by scope and
// presence, query one page, then add the online, whitelist, ban and admin flags to its rows.
void HandleGetPlayers(RequestContext& context, const WebEndpointServices& services) {
  QueryBinder q{context.Request.query};
  auto offset = q.int32("offset", 0);
  auto limit = q.int32("limit", 50);
  const auto search = q.text("search");
  // "whitelist" and "banned" restrict the list below; any other scope is ignored rather than
  // refused.
  const auto scope = q.text("scope");
  const auto sort = q.enumeration<GamePlayerSort>("sort", GamePlayerSort::LastJoinedAt);
  const auto direction = q.enumeration<SortDirection>("direction", SortDirection::Descending);
  const auto activeWithinDays = q.optionalInt32("activeWithinDays");
  const bool onlineOnly = q.boolean("onlineOnly");
  // Tested once after the last typed parameter is read, and before any database work.
  if (q.failed) return context.Status(400);

  // Paging values out of range are pulled in, not refused: a limit of 0 becomes 1, 1000 becomes
  // 200, and a negative offset becomes 0.
  if (limit <= 0) limit = 1;
  if (limit > 200) limit = 200;
  if (offset < 0) offset = 0;

  auto& unit = context.UnitOfWork();
  Data::GamePlayerRepository repo(unit);
  Data::WhitelistedPlayerRepository whitelist(unit);
  Data::BannedPlayerRepository bans(unit);
  Data::UserRepository users(unit);
  const auto& peers = services.Forwarded.Peers;

  GamePlayersPagedResponse answer;
  // The counts take no filter, so they do not change with the search, and they are filled before
  // the early return so that an empty page still carries them.
  answer.WhitelistedCount = whitelist.GetCountAsync();
  answer.BannedCount = bans.GetActiveCountAsync();
  answer.OnlineCount = peers ? static_cast<std::int32_t>(peers->ConnectedPeerCount()) : 0;
  answer.TotalCount = repo.GetCountAsync();

  // Two states must stay apart: no list means no restriction by GUID, while an empty list means
  // that nobody can match.
  std::optional<std::vector<std::string>> list;
  if (scope && *scope == "whitelist") {
    const auto all = whitelist.GetAllGuidsAsync();
    list.emplace(all.begin(), all.end());
  } else if (scope && *scope == "banned") {
    const auto all = bans.GetAllActiveGuidsAsync();
    list.emplace(all.begin(), all.end());
  }
  // With a scope list present, presence narrows it; without one, the connected users become the
  // list.
  if (onlineOnly) {
    if (list) {
      std::vector<std::string> kept;
      for (const auto& text : *list) {
        const auto guid = Core::Guid::tryParse(text);
        if (guid && peers && peers->IsConnected(*guid)) kept.push_back(text);
      }
      list = std::move(kept);
    } else {
      // The empty list is made first, so a missing relay or snapshot gives no players instead of
      // dropping the online filter.
      list.emplace();
      if (peers) {
        if (const auto connected = peers->ConnectedUserGuids()) {
          for (const auto& guid : *connected) list->push_back(UserGuidText(guid));
        }
      }
    }
  }
  // Nobody can match, so the page query is skipped and the counts go out with no items.
  if (list && list->empty()) {
    WriteJson(context, 200, answer, WebJsonOptions::Http());
    return;
  }

  Data::GamePlayerFilter filter;
  if (search) {
    // A search of blanks alone counts as no search.
    const auto trimmed = trimWhitespace(*search);
    if (!trimmed.empty()) filter.Search = std::string(trimmed);
  }
  if (list) filter.UserGuidsJson = Data::toJsonStringArray(*list);
  filter.Sort = sort;
  filter.Direction = direction;
  // Zero or negative days set no bound.
  if (activeWithinDays && *activeWithinDays > 0) {
    // A bound before the earliest date is no bound at all.
    const auto now = DateTime::FromUnix(context.App.Clock().UtcNow());
    if (*activeWithinDays <= now.Ticks / DateTime::TicksPerDay) {
      filter.ActiveSince = DateTime{now.Ticks - static_cast<std::int64_t>(*activeWithinDays) * DateTime::TicksPerDay, DateTimeKind::Utc, 0};
    }
  }
  const auto page = repo.GetFilteredAsync(filter, offset, limit);
  std::vector<std::string> texts;
  texts.reserve(page.size());
  // The page's GUIDs are gathered so that each flag needs one lookup for the whole page rather
  // than one per row.
  for (const auto& row : page) texts.push_back(row.UserGuid);
  const auto whitelisted = whitelist.GetGuidsAsync(texts);
  const auto banned = bans.GetActiveGuidsAsync(texts);
  const auto admins = users.GetAdminSubjectIdsAsync(texts);
  for (const auto& row : page) {
    const auto guid = Core::Guid::tryParse(row.UserGuid);
    // The values are matched to the item's fields by position, so a change of field order in the
    // record must be made here too. A GUID that does not parse shows as offline.
    answer.Items.push_back({row.Id, row.UserGuid, row.Nickname, row.AvatarUrl, row.FirstSeenAt, row.LastJoinedAt,
                            row.JoinCount, guid && peers && peers->IsConnected(*guid), whitelisted.contains(row.UserGuid),
                            banned.contains(row.UserGuid), admins.contains(row.UserGuid)});
  }
  WriteJson(context, 200, answer, WebJsonOptions::Http());
}

// An optional JSON body: none when the request has no body bytes (whatever Content-Type it names,
// as clients add one by habit), else bound as usual (415/400 answered).
template <typename T>
bool bindOptionalBody(RequestContext& context, std::optional<T>& out) {
  // True with `out` still empty means that no body was sent; callers then use their defaults.
  if (context.Request.body.empty()) return true;
  out = BindJsonBody<T>(context);
  // False means the error is already answered, so the handler must return without writing again.
  return out.has_value();
}

}  // namespace

namespace GamePlayersEndpoints {

std::string RoundTripText(const DateTime& value) {
  DateTime whole = value;
  const auto fraction = value.Ticks % DateTime::TicksPerSecond;
  // With the fraction gone, ToIsoText writes whole seconds only, and seven digits can go in before
  // the zone. A UTC time of 18:05:09.5 ends as "18:05:09.5000000Z".
  whole.Ticks -= fraction;
  auto text = whole.ToIsoText();
  // ToIsoText drops a zero fraction; the round-trip form always has seven digits.
  std::string zone;
  const auto t = text.find('T');
  // The search starts at the 'T' because the date's own hyphens would otherwise be taken for the
  // sign of an offset.
  const auto z = text.find_first_of("Z+-", t == std::string::npos ? 0 : t);
  if (z != std::string::npos) {
    zone = text.substr(z);
    text.resize(z);
  }
  // Seven digits for any valid value; room for a whole long long (a negative tick count's sign).
  char digits[24];
  std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(fraction));
  return text + "." + digits + zone;
}

// Handlers that need the services capture the shared pointer by value, which keeps them alive as
// long as the handler.
void MapGamePlayersEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  group.MapGet("/game-players", [services](RequestContext& context) { HandleGetPlayers(context, *services); })
      .RequireAuthorization("players.manage");

  group
      .MapPost("/game-players/{userGuid:guid}/ban",
               [services](RequestContext& context) {
                 std::optional<BanPlayerRequest> request;
                 if (!bindOptionalBody(context, request)) return;
                 const auto userGuid = routeGuid(context);
                 const auto text = UserGuidText(userGuid);
                 auto& unit = context.UnitOfWork();
                 // Only a player with a stored record can be banned; otherwise the answer is 404
                 // and no ban is written. The record also supplies the nickname for the log.
                 const auto player = Data::GamePlayerRepository(unit).GetByUserGuidAsync(text);
                 if (!player) return notFound(context);
                 // Stays empty when there is no body or no expiry in it; the log then says
                 // "never".
                 std::optional<DateTime> expires;
                 if (request && request->ExpiresAt) expires = toUtc(*request->ExpiresAt);
                 const std::optional<std::string> reason = request ? request->Reason : std::nullopt;
                 const auto adminId = ClaimsPrincipalExtensions::GetUserId(context.User);
                 Data::BannedPlayerRepository(unit).BanAsync(text, adminId, reason, expires);
                 const auto nickname = player->Nickname.value_or("<unknown>");
                 const auto name = adminName(context);
                 const auto logger = context.App.RootLogger().forContext("GamePlayersEndpoints");
                 // Everything is captured by value because this runs after the commit, when the
                 // handler's locals are gone. The request context is left out for the same reason.
                 context.AfterCommit([services, userGuid, logger, nickname, adminId, name, reason, expires] {
                   // Tickets go before the kick, so that the dropped player has none left to come
                   // back with. Either part may be absent, and the ban stands without it.
                   if (services->Forwarded.Tickets) services->Forwarded.Tickets->RevokeByUser(userGuid);
                   if (services->Forwarded.Relay) services->Forwarded.Relay->KickPlayer(userGuid, Relay::DisconnectedReason::Banned);
                   logger.information(
                       "Player banned: player [{PlayerGuid}] ({PlayerNickname}) by admin [{AdminId}] ({AdminName}); reason: "
                       "{Reason}, expires: {ExpiresAt}",
                       userGuid, LogText(nickname), adminIdText(adminId), LogText(name), LogText(reason.value_or("<none>")),
                       expires ? RoundTripText(*expires) : std::string("never"));
                 });
                 context.Status(204);
               })
      .RequireAuthorization("players.manage")
      .AcceptsBody()
      .WithTransaction();

  group
      .MapDelete("/game-players/{userGuid:guid}/ban",
                 [](RequestContext& context) {
                   const auto text = UserGuidText(routeGuid(context));
                   // A false result, with no ban lifted, is answered with 404.
                   if (!Data::BannedPlayerRepository(context.UnitOfWork()).UnbanAsync(text)) return notFound(context);
                   context.Status(204);
                 })
      .RequireAuthorization("players.manage")
      .WithTransaction();

  group
      .MapPost("/game-players/{userGuid:guid}/kick",
               [services](RequestContext& context) {
                 const auto userGuid = routeGuid(context);
                 // This route writes nothing to the database, so the relay effects need not wait
                 // for a commit and run at once.
                 if (services->Forwarded.Tickets) services->Forwarded.Tickets->RevokeByUser(userGuid);
                 if (services->Forwarded.Relay) services->Forwarded.Relay->KickPlayer(userGuid, Relay::DisconnectedReason::Kicked);
                 // Read only for the nickname in the log. A player without a record is still
                 // kicked and the answer is still 204.
                 const auto player = Data::GamePlayerRepository(context.UnitOfWork()).GetByUserGuidAsync(UserGuidText(userGuid));
                 context.App.RootLogger()
                     .forContext("GamePlayersEndpoints")
                     .information("Player kicked: player [{PlayerGuid}] ({PlayerNickname}) by admin [{AdminId}] ({AdminName})",
                                  userGuid, LogText(player && player->Nickname ? *player->Nickname : std::string("<unknown>")),
                                  adminIdText(ClaimsPrincipalExtensions::GetUserId(context.User)), LogText(adminName(context)));
                 context.Status(204);
               })
      .RequireAuthorization("players.manage");

  group
      .MapPost("/game-players/{userGuid:guid}/whitelist",
               [](RequestContext& context) {
                 std::optional<WhitelistPlayerRequest> request;
                 if (!bindOptionalBody(context, request)) return;
                 const auto text = UserGuidText(routeGuid(context));
                 auto& unit = context.UnitOfWork();
                 // The player must have a stored record before it can be whitelisted, as for a
                 // ban.
                 if (!Data::GamePlayerRepository(unit).GetByUserGuidAsync(text)) return notFound(context);
                 Data::WhitelistedPlayerRepository(unit).AddAsync(text, ClaimsPrincipalExtensions::GetUserId(context.User),
                                                                  request ? request->Notes : std::nullopt);
                 context.Status(204);
               })
      .RequireAuthorization("players.manage")
      .AcceptsBody()
      .WithTransaction();

  group
      .MapDelete("/game-players/{userGuid:guid}/whitelist",
                 [services](RequestContext& context) {
                   const auto userGuid = routeGuid(context);
                   if (!Data::WhitelistedPlayerRepository(context.UnitOfWork()).RemoveAsync(UserGuidText(userGuid))) {
                     return notFound(context);
                   }
                   // Only tickets are revoked, after the commit; this handler does not kick a
                   // player who is already connected.
                   context.AfterCommit([services, userGuid] {
                     if (services->Forwarded.Tickets) services->Forwarded.Tickets->RevokeByUser(userGuid);
                   });
                   context.Status(204);
                 })
      .RequireAuthorization("players.manage")
      .WithTransaction();
}

}  // namespace GamePlayersEndpoints

namespace PlayersEndpoints {

// Keeps the first label of a host name: "node1.lan" gives "node1", and a name without a dot is
// unchanged.
std::string ServerName(std::string hostName) {
  const auto dot = hostName.find('.');
  if (dot != std::string::npos) hostName.resize(dot);
  return hostName;
}

void MapPlayersEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  group.MapGet("/players/online", [services](RequestContext& context) {
    // The published snapshot of connected users: safe to read from a web thread.
    const auto users = services->Forwarded.Peers ? services->Forwarded.Peers->ConnectedUserGuids() : nullptr;
    WriteJson(context, 200, PlayersOnlineResponse{users ? static_cast<std::int32_t>(users->size()) : 0},
              WebJsonOptions::Http());
  });
  group.MapGet("/status", [services](RequestContext& context) {
    ServerStatusResponse status;
    status.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(services->Uptime->Elapsed()).count();
    char buffer[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if it fills the rest. On failure the name is "localhost".
    status.ServerName = ServerName(::gethostname(buffer, sizeof buffer - 1) == 0 ? buffer : "localhost");
    if (services->Forwarded.BanState) {
      // Without a current ban these fields keep their defaults.
      if (const auto ban = services->Forwarded.BanState->Current()) {
        status.IsBanned = true;
        status.AppealUrl = ban->AppealUrl;
        status.Reason = ban->Reason;
      }
    }
    WriteJson(context, 200, status, WebJsonOptions::Http());
  });
}

}  // namespace PlayersEndpoints

namespace SettingsEndpoints {

void MapSettingsEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  group
      .MapGet("/settings",
              [](RequestContext& context) {
                Data::SettingsRepository settings(context.UnitOfWork());
                WriteJson(context, 200,
                          AdminSettingsResponse{
                              Data::SettingsRepositoryExtensions::GetAsync(settings, Data::SettingKeys::WhitelistEnforced())},
                          WebJsonOptions::Http());
              })
      .RequireAuthorization("settings.manage");

  group
      .MapPut("/settings",
              [services](RequestContext& context) {
                const auto request = BindJsonBody<UpdateSettingRequest>(context);
                if (!request) return;
                // Writes the answer and returns nothing, so each check can leave the handler in
                // one statement. The checks run in order and the first failure decides the code.
                auto fail = [&](const char* code) { WriteJson(context, 400, Error{code}, WebJsonOptions::Http()); };
                if (!request->Key || trimWhitespace(*request->Key).empty()) return fail("Settings.KeyRequired");
                if (!request->Value) return fail("Settings.ValueRequired");
                // The blank test above trims, but the lookup gets the key exactly as sent.
                const auto* key = Data::SettingKeys::Find(*request->Key);
                if (!key) return fail("Settings.UnknownKey");
                if (!key->Validator(*request->Value)) return fail("Settings.InvalidValue");
                auto& unit = context.UnitOfWork();
                // Stored under the name from the key's definition, after its validator has
                // accepted the value.
                Data::SettingsRepository(unit).SetAsync(key->Name, *request->Value);
                // Applies only when the whitelist is being switched on; switching it off revokes
                // nothing. The route is not mapped with a transaction, so the revocation follows
                // the write directly instead of waiting in AfterCommit.
                if (key->Name == Data::SettingKeys::WhitelistEnforced().Name &&
                    key->Parse(*request->Value, false) && services->Forwarded.Tickets) {
                  auto& tickets = *services->Forwarded.Tickets;
                  const auto active = tickets.GetActiveUsers();
                  if (!active.empty()) {
                    std::vector<std::string> texts;
                    for (const auto& guid : active) texts.push_back(UserGuidText(guid));
                    std::unordered_set<Core::Guid> keep;
                    // Asks only about users who hold tickets now, not for the full whitelist. A
                    // GUID text that does not parse is not kept.
                    for (const auto& text : Data::WhitelistedPlayerRepository(unit).GetGuidsAsync(texts)) {
                      if (const auto guid = Core::Guid::tryParse(text)) keep.insert(*guid);
                    }
                    // If none of the ticket holders is whitelisted, `keep` is empty and nobody is
                    // spared. Players already connected are not kicked here.
                    tickets.RevokeAllExcept(keep);
                  }
                }
                context.Status(204);
              })
      .RequireAuthorization("settings.manage")
      .AcceptsBody();
}

}  // namespace SettingsEndpoints

}  // namespace Halyard::Web
