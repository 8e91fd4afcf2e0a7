// A small master server of our own on loopback for the end-to-end tests (Boost.Beast, test only):
// it records every request and answers as the test scripts, or never answers ("stall") until it
// stops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Halyard::Master::Testing {

struct RecordedRequest {
  std::string Method;
  std::string Target;
  std::string ContentType;
  std::string ServerId;  // "x-hly-server-id"
  std::string Body;
  std::chrono::steady_clock::time_point At;
};

struct ScriptedAnswer {
  int Status = 200;
  std::string Body;
  bool Stall = false;
};

class FakeMasterServer {
 public:
  using Responder = std::function<ScriptedAnswer(const RecordedRequest&, std::size_t index)>;
  explicit FakeMasterServer(Responder responder);
  ~FakeMasterServer();

  int Port() const;
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/master"; }
  std::vector<RecordedRequest> Requests() const;
  // Waits until `pred(requests)` holds or `limit` passes.
  bool WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred, std::chrono::milliseconds limit) const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Halyard::Master::Testing
