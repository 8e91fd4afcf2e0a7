// The server RPC attachment point: each registration registers itself once, in list order, and is
// disposed once, in list order.
#include <gtest/gtest.h>

#include "native/errors.hpp"
#include "server/relay/rpc_relay_server.hpp"
#include "server/replication/relay_serializer.hpp"
#include "tests/relay/relay_server_fixture.hpp"

namespace Halyard::Relay::Testing {
namespace {

// Writes each call into a log shared by both registrations, which is how their relative order
// becomes visible. The log is borrowed and must outlive them.
class Recording final : public IServerRpcRegistration {
 public:
  Recording(std::vector<std::string>& log, std::string name) : log_(&log), name_(std::move(name)) {}
  void Register(RpcRelayServer& server) override {
    log_->push_back("register " + name_);
    seen = &server;
  }
  void Dispose() override { log_->push_back("dispose " + name_); }
  RpcRelayServer* seen = nullptr;

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

TEST_F(RelayServerFixture, RpcRelayServerRegistersAndDisposesItsRegistrationsInOrder) {
  DefaultRelaySerializerRegistration defaults;
  auto serializer = std::make_shared<RelaySerializer>(std::initializer_list<IRelaySerializerRegistration*>{&defaults});
  std::vector<std::string> log;
  auto first = std::make_shared<Recording>(log, "first");
  auto second = std::make_shared<Recording>(log, "second");
  {
    // The block ends the server's life before the final check, so that check covers the explicit
    // Dispose and the destructor together: a second disposal would add lines to the four expected.
    RpcRelayServer rpc(*server, serializer, {first, second});
    EXPECT_EQ(log, (std::vector<std::string>{"register first", "register second"}));
    // Registration happens in the constructor, as the log already shows, and each one is handed
    // the very server being built, not a copy.
    EXPECT_EQ(first->seen, &rpc);
    EXPECT_EQ(&rpc.Relay(), server.get());
    EXPECT_EQ(&rpc.Serializer(), serializer.get());
    rpc.Dispose();
  }  // a second dispose, by the destructor, does nothing
  EXPECT_EQ(log, (std::vector<std::string>{"register first", "register second", "dispose first", "dispose second"}));
  // A null serializer is refused at construction, even with no registrations to use it.
  EXPECT_THROW(RpcRelayServer(*server, nullptr, {}), ArgumentNullException);
}

}  // namespace
}  // namespace Halyard::Relay::Testing
