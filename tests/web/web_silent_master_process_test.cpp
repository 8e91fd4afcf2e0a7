// The real program with a master server that accepts connections and never answers (it is also the
// authority of game tickets): the set-up status and a panel file answer while twenty game connects
// wait on the key fetch, and the stop ends every outgoing wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/web/crypto.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/silent_peer.hpp"
#include "tests/web/http_client.hpp"

using namespace std::chrono_literals;
using namespace Halyard;
using namespace Halyard::TestSupport;
using Halyard::Web::Testing::httpGet;

TEST(SilentMasterProcess, PanelAndSetupAnswerWhileGameConnectsWaitAndTheStopEndsTheWaits) {
  SilentPeer master;
  const int port = freePort();
  ASSERT_NE(port, 0);
  ServerProcess server(R"({"Server": {"Port": )" + std::to_string(port) + R"(}, "MasterServerUrl": ")" + master.HttpsUrl() +
                       R"(", "ServerList": {"Enabled": false}, "Web": {"Enabled": true, "ListenAddress": "127.0.0.1"}})");
  writeFile(server.dir() / "wwwroot" / "app.js", "console.log(1)");
  server.start();
  ASSERT_TRUE(server.waitOutput("Web server started", 30s)) << server.out();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const std::string token = Web::Crypto::Base64UrlEncode(R"({"alg":"RS256","kid":"silent"})") + "." +
                            Web::Crypto::Base64UrlEncode(R"({"sub":"x"})") + "." + Web::Crypto::Base64UrlEncode("signature");
  const int before = master.Accepted();  // the reporter's own calls
  std::thread first([&] { RequestFrom(port, "127.0.5.1", GameConnectRequest(token)); });
  ASSERT_TRUE(master.WaitAccepted(before + 1, 30s)) << server.out();  // the key fetch is under way
  // With no keys held, connects that come while the fetch is under way are refused at once.
  constexpr int kConnects = 19;
  std::vector<int> statuses(kConnects);
  std::vector<std::thread> connects;
  for (int i = 0; i < kConnects; ++i) {
    connects.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] = RequestFrom(port, "127.0.5." + std::to_string(i + 2), GameConnectRequest(token));
    });
  }
  for (auto& t : connects) t.join();
  for (const int status : statuses) EXPECT_EQ(status, 401);
  for (const std::string path : {"/api/setup/status", "/app.js"}) {
    const auto answer = httpGet(base + path);
    EXPECT_EQ(answer.status, 200) << path << " " << answer.error;
  }

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(60s), 0) << server.out();
  first.join();
  EXPECT_NE(server.out().find("Stopped web server"), std::string::npos) << server.out();
}
