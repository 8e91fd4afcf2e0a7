// Calls the web application in process, without a socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/web/http_message.hpp"
#include "server/web/web_application.hpp"

namespace Halyard::Web::Testing {

struct Answer {
  int status;
  HttpResponse response;
  std::string header(std::string_view name) const { return std::string(response.headers.get(name).value_or("")); }
  // The body whether it was built in memory or is sent from a file.
  std::string body() const { return response.file ? response.file->ReadAll() : response.body; }
};

// One request from `remote` to `app`, as the server would hand it over.
inline Answer call(WebApplication& app, std::string method, std::string target, std::vector<HttpHeader> headers = {},
                   std::string body = {}, std::string remote = "127.0.0.1") {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  splitTarget(request.target, request.path, request.query);
  request.headers.add("Host", "localhost:5000");
  for (auto& [n, v] : headers) request.headers.add(n, v);
  request.body = std::move(body);
  request.remoteAddress = std::move(remote);
  HttpResponse response;
  app.handle(request, response);
  return {response.status, response};
}

}  // namespace Halyard::Web::Testing
