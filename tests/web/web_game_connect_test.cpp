// Game connect in process: the access gate's order of denials with their log lines, the join
// recorded before the ticket, the password header's Base64, the rate limit before any token check.
#include "server/web/crypto.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/endpoints/player_access_service.hpp"
#include "tests/web/endpoint_fixture.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;

namespace {

// Builds the form the X-Server-Password header carries: "pw" becomes "cHc" and is padded to
// "cHc=". Padding runs until the length is a multiple of four.
std::string b64(std::string_view text) {
  // Standard alphabet with padding, from the URL form.
  auto s = Crypto::Base64UrlEncode(text);
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return s;
}

// Adds nothing to the fixture but a suite name; each test calls build() before its first request.
class GameConnect : public EndpointFixture {};

}  // namespace

TEST_F(GameConnect, AdmitsWithATicketAfterRecordingTheJoinAndEachConnectReplacesTheLast) {
  build();
  const auto user = Core::Guid::newGuid();
  // The token's name claim becomes the stored nickname, which the query below reads together with
  // the join count.
  const auto first = call("POST", "/api/game/connect", {gameToken(user.toString())});
  ASSERT_EQ(first.status, 200);
  // The ticket is parsed out and the body rebuilt from it, which pins the exact JSON: a single
  // field and no spaces.
  const auto ticket = WebJson::Deserialize<GameConnectResponse>(first.response.body).Ticket;
  EXPECT_EQ(first.response.body, R"({"ticket":")" + ticket.toString() + R"("})");
  EXPECT_TRUE(resolves(Relay::ConnectionTicket(ticket)));
  EXPECT_EQ(scalar("SELECT JoinCount || ' ' || Nickname FROM GamePlayers"), "1 Wren");
  EXPECT_TRUE(logged(Core::LogLevel::Information, "Connection ticket issued: player [{Guid}] ({PlayerName})"));

  // No name claim: the stored nickname stays; a second ticket ends the first.
  const auto second = call("POST", "/api/game/connect", {gameToken(user.toString(), "")});
  ASSERT_EQ(second.status, 200);
  const auto again = WebJson::Deserialize<GameConnectResponse>(second.response.body).Ticket;
  // This ticket resolved a moment ago, so it was the second connect that ended it.
  EXPECT_FALSE(resolves(Relay::ConnectionTicket(ticket)));
  EXPECT_TRUE(resolves(Relay::ConnectionTicket(again)));
  EXPECT_EQ(scalar("SELECT JoinCount || ' ' || Nickname FROM GamePlayers"), "2 Wren");
}

TEST_F(GameConnect, DenialsInTheGateOrderWithTheirLogLines) {
  build();
  const auto admin = Core::Guid::newGuid();
  addUser(admin.toString(), true);
  const auto listed = Core::Guid::newGuid();
  const auto banned = Core::Guid::newGuid();
  const auto stranger = Core::Guid::newGuid();
  const auto capsAdmin = Core::Guid::newGuid();
  // The user row is stored under the id in capitals, while the token carries the form toString()
  // gives. The two do not match, so this user gets no bypass despite the permission.
  auto upper = capsAdmin.toString();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  addUser(upper, false, {"users.manage"});
  // The ban without ExpiresAt stays in force. The stranger's ran out in 2000, and the cases below
  // that admit the stranger show that an expired ban no longer counts.
  sql("INSERT INTO WhitelistedPlayers (UserGuid) VALUES ('" + listed.toString() + "');"
      "INSERT INTO BannedPlayers (UserGuid) VALUES ('" + banned.toString() + "');"
      "INSERT INTO BannedPlayers (UserGuid, ExpiresAt) VALUES ('" + stranger.toString() + "', '2000-01-01 00:00:00');");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    Core::Guid user;
    // No value sends no header at all, an empty string sends an empty one; both count as a missing
    // password.
    std::optional<std::string> password;
    const char* reason;  // null: admitted
    Core::LogLevel level;
    const char* line;  // null: nothing logged for it
  };
  const std::string rightPassword = b64("hüter");
  // The cases build on each other: a password, a whitelist setting or a full server stays in place
  // for all later rows, so their order matters. Precedence shows where several reasons apply at
  // once. The banned player also sends a wrong password, and in the last row the server is full
  // and no password is sent, yet the answer is ServerBanned.
  const std::vector<Case> cases = {
      {"no password set ignores any header", [] {}, stranger, std::string("%%%not base64"), nullptr, Core::LogLevel::Information,
       nullptr},
      {"password required", [&] { serverOptions_->Password = "hüter"; }, stranger, std::nullopt, "PasswordRequired",
       Core::LogLevel::Warning, "Connection rejected: player [{Guid}] ({PlayerName}) did not provide the server password"},
      {"empty header", [] {}, stranger, std::string(""), "PasswordRequired", Core::LogLevel::Warning, nullptr},
      {"invalid base64 is a wrong password", [] {}, stranger, std::string("!!!="), "WrongPassword", Core::LogLevel::Warning,
       "Connection rejected: player [{Guid}] ({PlayerName}) provided a wrong server password"},
      {"one character more", [] {}, stranger, b64("hüterx"), "WrongPassword", Core::LogLevel::Warning, nullptr},
      {"right password", [] {}, stranger, rightPassword, nullptr, Core::LogLevel::Information, nullptr},
      {"banned beats a wrong password", [] {}, banned, b64("wrong"), "Banned", Core::LogLevel::Warning,
       "Connection rejected: player [{Guid}] ({PlayerName}) is banned"},
      {"whitelist enforced (stored in capitals)", [&] { sql("INSERT INTO Settings (Key, Value) VALUES ('whitelist.enforced', ' TRUE ')"); },
       stranger, rightPassword, "NotWhitelisted", Core::LogLevel::Warning,
       "Connection rejected: player [{Guid}] ({PlayerName}) is not whitelisted. You can whitelist them in the admin panel."},
      {"whitelisted", [] {}, listed, rightPassword, nullptr, Core::LogLevel::Information, nullptr},
      {"admin bypass", [] {}, admin, rightPassword, nullptr, Core::LogLevel::Warning,
       "Whitelist bypass: player [{Guid}] is not on the whitelist but was allowed in as an admin/superuser"},
      {"subject id in capitals is no admin", [] {}, capsAdmin, rightPassword, "NotWhitelisted", Core::LogLevel::Warning, nullptr},
      {"full listed server", [&] {
         // One place, taken by the player connected here, so even a whitelisted player with the
         // right password is turned away.
         serverList_->Enabled = true;
         serverList_->MaxPlayers = 1;
         connect(Core::Guid::newGuid());
       }, listed, rightPassword, "ServerFull", Core::LogLevel::Information, nullptr},
      {"server banned beats everything", [&] { banState_->SetCurrent(std::make_shared<Relay::ServerBan>()); }, admin,
       std::nullopt, "ServerBanned", Core::LogLevel::Information,
       "Connection rejected: player [{Guid}] ({PlayerName}) cannot join because this server is banned by Halyard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the sink is cleared, so that lines logged by the setup are not taken for lines
    // of the request.
    c.arrange();
    sink_->clear();
    std::vector<HttpHeader> headers{gameToken(c.user.toString())};
    if (c.password) headers.emplace_back("X-Server-Password", *c.password);
    // An address for each case, since there are more cases than the ten calls a minute one address
    // is allowed. The index comes from pointer arithmetic and therefore needs c to be a reference
    // into the vector; a copy would break it.
    const auto answer = call("POST", "/api/game/connect", headers, {}, "10.0.0." + std::to_string(&c - cases.data()));
    if (!c.reason) {
      EXPECT_EQ(answer.status, 200) << answer.response.body;
    } else {
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.response.body, std::string(R"({"reason":")") + c.reason + R"("})");
    }
    // A null line skips this check; it does not assert that the log is empty.
    if (c.line) {
      EXPECT_TRUE(logged(c.level, c.line));
    }
    // A full server is an ordinary state, so the answer must come without any rejection line.
    if (c.reason && std::string_view(c.reason) == "ServerFull") {
      for (const auto& e : sink_->events()) EXPECT_EQ(e.messageTemplate.find("Connection rejected"), std::string::npos);
    }
  }
  // Only NotWhitelisted leaves a trace: the refused stranger is listed with no join.
  EXPECT_EQ(scalar("SELECT JoinCount FROM GamePlayers WHERE UserGuid = '" + capsAdmin.toString() + "'"), "0");
  // A ban leaves no row at all, unlike the row with zero joins that NotWhitelisted writes.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM GamePlayers WHERE UserGuid = '" + banned.toString() + "'"), "0");
}

TEST_F(GameConnect, ATokenWithoutAGuidSubjectIs401AndTheEleventhCallAMinuteIs429) {
  build();
  EXPECT_EQ(call("POST", "/api/game/connect", {gameToken("")}).status, 401);
  EXPECT_EQ(call("POST", "/api/game/connect", {gameToken("not-a-guid")}).status, 401);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM GamePlayers"), "0");
  // No token at all: refused by the policy, yet counted by the limit first.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call("POST", "/api/game/connect").status, 401);
  // Two bad subjects and eight calls without a token make ten, so this is the eleventh from the
  // same address. Its token is good, which leaves the limit as the only reason to refuse it.
  const auto limited = call("POST", "/api/game/connect", {gameToken(Core::Guid::newGuid().toString())});
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(limited.response.headers.contains("Retry-After"));
  EXPECT_EQ(limited.response.body, R"({"Code":"RateLimit.Exceeded"})");
  // Another address has its own window.
  EXPECT_EQ(call("POST", "/api/game/connect", {gameToken(Core::Guid::newGuid().toString())}, {}, "10.1.1.1").status, 200);
}

TEST(PlayerAccessPassword, Base64OfUtf8ComparedWhole) {
  using R = PlayerAccessDenialReason;
  struct Case {
    const char* configured;
    std::string sent;
    std::optional<R> expected;
  };
  // "cHc=" is "pw" and "cHd4" is "pwx", so a matching prefix is not enough. Missing padding makes
  // the password wrong, while blanks between the characters are skipped. In the last row "/w==" is
  // the single byte 0xFF, which is not valid UTF-8 and turns into the replacement character that
  // is configured.
  const std::vector<Case> cases = {
      {"", "anything", std::nullopt},
      {"pw", "", R::PasswordRequired},
      {"pw", "cHc=", std::nullopt},
      {"pw", "cHc", R::WrongPassword},
      {"pw", "cHd4", R::WrongPassword},
      {"pw", "c H c =", std::nullopt},
      {"\xef\xbf\xbd", "/w==", std::nullopt},  // an invalid byte reads as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto result = PlayerAccessService::CheckPassword(c.configured, c.sent);
    if (!c.expected) {
      EXPECT_FALSE(result.has_value());
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->DenialReason, c.expected);
    }
  }
  // An absent reason prints as nothing, which leaves two spaces before the closing brace.
  EXPECT_EQ(PlayerAccessResult::Deny(R::Banned).ToString(), "PlayerAccessResult { IsAllowed = False, DenialReason = Banned }");
  EXPECT_EQ(PlayerAccessResult::Allowed().ToString(), "PlayerAccessResult { IsAllowed = True, DenialReason =  }");
}

// Password guesses through game connect: one token from however many addresses gets a few wrong
// ones, all tokens together a bound; past it the password is not compared at all, and the refusals
// are a line a minute and a count.
TEST_F(GameConnect, WrongPasswordsHaveABudgetPerTokenAndInAllAndTheirRefusalsAreSummarised) {
  build();
  serverOptions_->Password = "hüter";
  int address = 0;
  // Each connect from an address of its own, so the per-address limit never answers.
  auto next = [&](const Core::Guid& user, const std::string& password) {
    ++address;
    return call("POST", "/api/game/connect", {gameToken(user.toString()), {"X-Server-Password", b64(password)}}, {},
                "10.2." + std::to_string(address / 200) + "." + std::to_string(address % 200 + 1));
  };
  const auto guesser = Core::Guid::newGuid();
  // Ten wrong passwords use up the budget of this token, each still answered as an ordinary
  // denial.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(next(guesser, "guess" + std::to_string(i)).status, 403) << i;
  // Past the budget even the right password is refused, with the time to wait.
  const auto refused = next(guesser, "hüter");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.response.body, R"({"Code":"RateLimit.Exceeded"})");
  // The manual clock has not moved since the first guess, so the whole window of ten minutes is
  // left.
  EXPECT_EQ(refused.response.headers.get("Retry-After").value_or(""), "600");
  for (int i = 0; i < 9990; ++i) ASSERT_EQ(next(guesser, "more" + std::to_string(i)).status, 429) << i;
  // Right passwords and other refusals take nothing from the budget.
  const auto player = Core::Guid::newGuid();
  // Twelve is more than the ten wrong ones a token may send, so this would fail if right passwords
  // used up places. It also shows that one token's spent budget does not hold up another.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(next(player, "hüter").status, 200) << i;
  // 10,000 refusals from one token: four lines, the rest counted.
  auto rejections = [&] {
    std::vector<std::string> out;
    for (const auto& line : sink_->messages(Core::LogRenderStyle::LiteralJson)) {
      // Without its first letter the word matches both "Connection rejected" and the summaries
      // that begin with "Rejected".
      if (line.find("ejected") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  // One line for the first wrong password and one for the first refusal past the budget; the
  // others are only counted until the flush writes the summaries.
  EXPECT_EQ(rejections().size(), 2u);
  app_->FlushWarnings();
  const auto lines = rejections();
  // Must stop the test on a mismatch, because the next lines index the vector.
  ASSERT_EQ(lines.size(), 4u);
  // Ten wrong passwords are one line and 9 counted. Past the budget there were 1 + 9990 refusals,
  // again one line and the rest counted.
  EXPECT_EQ(lines[2], "Rejected 9 more connections with a wrong server password in 1 s");
  EXPECT_EQ(lines[3], "Rejected 9990 more connections past the budget of wrong passwords in 1 s");
  // Other tokens together: 100 wrong passwords a minute, then every password check waits.
  clock_->Advance(std::chrono::minutes(10));
  // A new token for each guess keeps every token far below its own budget, so only the shared
  // bound can be what refuses the right password afterwards.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(next(Core::Guid::newGuid(), "guess").status, 403) << i;
  EXPECT_EQ(next(player, "hüter").status, 429);
  // One second more than the shared window, after which the same password is compared again.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(next(player, "hüter").status, 200);
  // The guesser's window is over too.
  EXPECT_EQ(next(guesser, "hüter").status, 200);
}

TEST(PasswordGuesses, PlacesComeBackAndOnlyWrongOnesStay) {
  const auto clock = std::make_shared<ManualWebClock>();
  // Two places for one subject in 600 seconds, and three for all subjects together in 60 seconds.
  GameEndpoints::PasswordGuessBudget budget(clock, {2, std::chrono::seconds(600), 3, std::chrono::seconds(60)});
  std::chrono::seconds retry{};
  // A place is taken before the password is compared and given back when it was right, so a place
  // that stays taken stands for a wrong one.
  ASSERT_TRUE(budget.TryTake("a", retry));
  budget.GiveBack("a");
  EXPECT_EQ(budget.TrackedSubjects(), 0u) << "a right password leaves nothing behind";
  ASSERT_TRUE(budget.TryTake("a", retry));
  ASSERT_TRUE(budget.TryTake("a", retry));
  EXPECT_FALSE(budget.TryTake("a", retry));
  EXPECT_EQ(retry, std::chrono::seconds(600));
  // The third place in all. The refused attempt of "a" just before took nothing, or there would be
  // none left here.
  ASSERT_TRUE(budget.TryTake("b", retry));
  // "c" has used none of its own places, so the time to wait is that of the shared window.
  EXPECT_FALSE(budget.TryTake("c", retry)) << "three in all";
  EXPECT_EQ(retry, std::chrono::seconds(60));
  clock->Advance(std::chrono::seconds(61));
  EXPECT_TRUE(budget.TryTake("c", retry));
  EXPECT_FALSE(budget.TryTake("a", retry));
  // The shared window is over, but the one of "a" began at 0 and has 600 - 61 = 539 seconds left.
  EXPECT_EQ(retry, std::chrono::seconds(539));
  clock->Advance(std::chrono::seconds(600));
  EXPECT_TRUE(budget.TryTake("a", retry));
  // At 661 seconds the windows of "a" and "b", begun at 0, are long over, and that of "c", begun
  // at 61, has just reached its 600. Only the place "a" took in the line above is still tracked.
  EXPECT_EQ(budget.TrackedSubjects(), 1u) << "ended windows are dropped";
}
