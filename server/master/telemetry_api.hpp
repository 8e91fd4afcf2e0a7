// The master server's telemetry API as the server uses it: one upload, and an answer object that
// the caller asks whether it was a 200 with the expected body or a 403 with the ban body.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "server/core/logging/logger.hpp"
#include "server/master/master_api_records.hpp"
#include "server/master/master_http_client.hpp"

namespace Halyard::Master {

class UploadTelemetryEventsApiResponse {
 public:
  UploadTelemetryEventsApiResponse(HttpResponse response, std::string requestUri,
                                   std::chrono::system_clock::time_point requestedAt, Core::Logger logger);

  int StatusCode() const noexcept { return response_.StatusCode; }
  bool IsSuccessStatusCode() const noexcept { return response_.StatusCode >= 200 && response_.StatusCode <= 299; }
  const std::string& ReasonPhrase() const noexcept { return response_.ReasonPhrase; }
  const std::string& RawContent() const noexcept { return response_.Body; }
  const HttpResponse& Response() const noexcept { return response_; }
  static constexpr std::string_view Path = "/api/telemetry/events";
  const std::string& RequestUri() const noexcept { return requestUri_; }
  std::chrono::system_clock::time_point RequestedAt() const noexcept { return requestedAt_; }
  std::chrono::system_clock::time_point DownloadedAt() const noexcept { return downloadedAt_; }

  // True only for status 200 with a body that reads as the record.
  bool TryOk(UploadTelemetryEventsResponse& result) const;
  // True only for status 403 with a body that reads as the record.
  bool TryForbidden(BannedHeartbeatResponse& result) const;

 private:
  HttpResponse response_;
  std::string requestUri_;
  std::chrono::system_clock::time_point requestedAt_;
  std::chrono::system_clock::time_point downloadedAt_;
  Core::Logger logger_;
};

class ITelemetryApi {
 public:
  virtual ~ITelemetryApi() = default;
  // Any status comes back as an answer; failures to send (time-out, cancellation, I/O) raise.
  virtual UploadTelemetryEventsApiResponse UploadTelemetryEventsAsync(const UploadTelemetryEventsRequest* request,
                                                                      std::stop_token cancel) = 0;
};

class TelemetryApi final : public ITelemetryApi {
 public:
  // `logger` is the root: the client logs under "Halyard.Relay.Server.MasterApi.*" categories.
  TelemetryApi(std::shared_ptr<IHttpClient> http, Core::Logger logger);
  UploadTelemetryEventsApiResponse UploadTelemetryEventsAsync(const UploadTelemetryEventsRequest* request,
                                                              std::stop_token cancel) override;

 private:
  std::shared_ptr<IHttpClient> http_;
  Core::Logger logger_;
  Core::Logger responseLogger_;
};

}  // namespace Halyard::Master
