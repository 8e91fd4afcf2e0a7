// The panel's own files and pages: the usual file types are served (not sent to the login page),
// and without a web root the login path answers a short plain page rather than redirecting to
// itself.
#include <fstream>

#include "server/web/static_files.hpp"
#include "tests/web/endpoint_fixture.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;

namespace {

class PanelPages : public EndpointFixture {};

}  // namespace

TEST_F(PanelPages, FilesOfTheUsualTypesAreServed) {
  WebApplicationSettings appSettings;
  appSettings.WebRoot = dir_ / "wwwroot";
  struct Case {
    const char* file;
    const char* type;  // null: never served
  };
  const std::vector<Case> cases = {
      {"fonts/icons.eot", "application/vnd.ms-fontobject"},
      {"sounds/ping.wav", "audio/wav"},
      {"sounds/theme.ogg", "audio/ogg"},
      {"media/intro.mov", "video/quicktime"},
      {"img/logo.bmp", "image/bmp"},
      {"img/anim.APNG", "image/apng"},
      {"fonts/icons.woff2", "font/woff2"},
      {"app.js", "text/javascript"},
      {"tool.exe", nullptr},
      {"world.sav", nullptr},
  };
  for (const auto& c : cases) {
    fs::create_directories((*appSettings.WebRoot / c.file).parent_path());
    std::ofstream(*appSettings.WebRoot / c.file) << "bytes of " << c.file;
  }
  build(nullptr, appSettings);
  EndpointExtensions::MapPanelPages(*app_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto answer = call("GET", std::string("/") + c.file);
    if (c.type) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.header("Content-Type"), c.type);
      EXPECT_EQ(answer.body(), std::string("bytes of ") + c.file);
    } else {
      // An unknown type is no file to serve: it takes the way of any path without a session.
      EXPECT_EQ(answer.status, 302);
      EXPECT_FALSE(StaticFileSender::ContentTypeFor(c.file));
    }
  }
}

TEST_F(PanelPages, WithoutAWebRootTheLoginPathSaysThePanelIsNotInstalled) {
  build();
  EndpointExtensions::MapPanelPages(*app_);
  const auto root = call("GET", "/", {{"Host", "localhost:5000"}});
  ASSERT_EQ(root.status, 302);
  const std::string location = root.header("Location");
  EXPECT_EQ(location, "http://localhost:5000/Account/Login?ReturnUrl=%2F");

  const auto login = call("GET", location.substr(location.find("/Account")), {{"Host", "localhost:5000"}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(login.body().find("panel is not installed"), std::string::npos) << login.body();
  EXPECT_NE(login.body().find("/api/"), std::string::npos) << login.body();
  // The API keeps its own answers.
  EXPECT_EQ(call("GET", "/api/setup/status").status, 200);
  EXPECT_EQ(call("GET", "/api/auth/me").status, 401);
}
