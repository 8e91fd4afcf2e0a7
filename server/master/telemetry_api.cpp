/*
 * Sends one batch of telemetry events as a JSON POST and wraps whatever status comes back. A
 * status outside 2xx is not an error here: the caller tries the 200 reading and the 403 reading,
 * and both may say no. Bodies are parsed only in those calls, so a malformed one surfaces there as
 * a log entry and a false result, not as a failed send.
 */
#include "server/master/telemetry_api.hpp"

#include "native/errors.hpp"

namespace Halyard::Master {

// The download time is taken here, so the object has to be built as soon as Send returns for the
// logged duration to be right.
UploadTelemetryEventsApiResponse::UploadTelemetryEventsApiResponse(HttpResponse response, std::string requestUri,
                                                                   std::chrono::system_clock::time_point requestedAt,
                                                                   Core::Logger logger)
    : response_(std::move(response)),
      requestUri_(std::move(requestUri)),
      requestedAt_(requestedAt),
      downloadedAt_(std::chrono::system_clock::now()),
      logger_(std::move(logger)) {}

bool UploadTelemetryEventsApiResponse::TryOk(UploadTelemetryEventsResponse& result) const {
  if (response_.StatusCode != 200) return false;
  try {
    // A read that throws leaves result as the caller passed it.
    result = ReadUploadTelemetryEventsResponse(response_.Body);
    return true;
  } catch (const std::exception& ex) {
    logger_.error(ex, "An error occurred while deserializing the {code} response.", 200);
    return false;
  }
}

bool UploadTelemetryEventsApiResponse::TryForbidden(BannedHeartbeatResponse& result) const {
  if (response_.StatusCode != 403) return false;
  try {
    result = ReadBannedHeartbeatResponse(response_.Body);
    return true;
  } catch (const std::exception& ex) {
    logger_.error(ex, "An error occurred while deserializing the {code} response.", 403);
    return false;
  }
}

TelemetryApi::TelemetryApi(std::shared_ptr<IHttpClient> http, Core::Logger logger)
    : http_(std::move(http)),
      logger_(logger.forContext("Halyard.Relay.Server.MasterApi.Api.TelemetryApi")),
      responseLogger_(logger.forContext("Halyard.Relay.Server.MasterApi.Client.ApiResponse")) {}

UploadTelemetryEventsApiResponse TelemetryApi::UploadTelemetryEventsAsync(const UploadTelemetryEventsRequest* request,
                                                                          std::stop_token cancel) {
  // Thrown outside the try, so a null request is not logged as a failed send.
  if (!request) throw ArgumentNullException("uploadTelemetryEventsRequest");
  try {
    HttpRequest http;
    http.Method = "POST";
    http.Url = JoinBasePath(http_->BaseAddress(), UploadTelemetryEventsApiResponse::Path);
    http.Body = Serialize(*request);
    if (const auto type = ClientUtils::SelectHeaderContentType({"application/json"})) http.Headers.emplace_back("Content-Type", *type);
    if (const auto accept = ClientUtils::SelectHeaderAcceptArray({"application/json", "application/problem+json"})) {
      for (const auto& type : *accept) http.Headers.emplace_back("Accept", type);
    }
    // Copied now because http is moved into Send below.
    const std::string uri = http.Url;
    const auto requestedAt = std::chrono::system_clock::now();
    HttpResponse answer = http_->Send(std::move(http), cancel);
    UploadTelemetryEventsApiResponse response(std::move(answer), uri, requestedAt, responseLogger_);
    // The first value is the elapsed time in seconds, left-aligned to 9 places: an answer after
    // 250 ms gives 0.25.
    logger_.information("{0,-9} | {1} | {2}",
                        std::chrono::duration<double>(response.DownloadedAt() - requestedAt).count(),
                        response.StatusCode(), std::string(UploadTelemetryEventsApiResponse::Path));
    return response;
  } catch (const std::exception& ex) {
    logger_.error(ex, "An error occurred while sending the request to the server.");
    // The bare throw passes on the original exception, type included, so callers can still tell
    // one kind of failure from another.
    throw;
  }
}

}  // namespace Halyard::Master
