// The panel's live feeds as server-sent events: network metrics (history answer and stream) and the
// log (stream and clearing). A stream holds no thread: the producer's channel wakes the connection's
// strand, which writes each live event as one flushed piece; the history goes out as one piece
// before the subscription. Every way a stream ends removes its subscriber.
#include <atomic>

#include "server/core/json/json_writer.hpp"
#include "server/relay/network_metrics_collector.hpp"
#include "server/relay/network_metrics_sampler.hpp"
#include "server/relay/server_logging.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/endpoints/stream_json.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web {

namespace {

// The blank line ends the event. The JSON must stay on one line, since a raw line break would cut
// the data field short.
std::string event(const std::string& json) { return "data: " + json + "\n\n"; }

// Turns a subscription into a streaming body. Take gives out the prepared text first and then one
// event per item read from the channel. Stopped, Completed and Closed are the three ways to end,
// and all of them go through finish, which removes the subscriber once.
template <typename T>
class ChannelStream : public IStreamingBody {
 public:
  using Format = std::function<std::string(const T&)>;
  using Subscribe = std::function<Core::Subscription<T>()>;
  using Unsubscribe = std::function<void(const Core::Guid&)>;

  ChannelStream(std::string first, Subscribe subscribe, Unsubscribe unsubscribe, Format format)
      : first_(std::move(first)), subscribe_(std::move(subscribe)), unsubscribe_(std::move(unsubscribe)),
        format_(std::move(format)) {}

  // Subscribing waits until here, so a body that is built but not started leaves no subscriber
  // behind. The wakeup is set last, when the subscription and its flag are already in place for
  // the Take that it leads to.
  void Start(std::function<void()> wake) override {
    subscription_ = subscribe_();
    subscribed_ = true;
    onSubscribed(subscription_.Id);
    subscription_.Reader->SetWakeup(std::move(wake));
  }

  StreamPiece Take() override {
    // The exchange empties first_, so the prepared text goes out once and later calls move on to
    // the channel.
    if (!first_.empty()) return {std::exchange(first_, {}), false};
    if (!subscribed_) return {};
    // Items are read before completion is tested, so what was queued when the channel completed
    // still goes out. With two items left, Take returns two events and only then the end.
    if (auto item = subscription_.Reader->TryRead()) return {event(format_(*item)), false};
    // The flag set to true marks the end of the stream, while the empty piece below only means
    // that there is nothing to send until the next wakeup.
    if (subscription_.Reader->IsCompleted()) return {{}, true};
    return {};
  }

  void Stopped(bool clientGone) override {
    onStopped(clientGone);
    finish();
  }
  void Completed() override {
    onCompleted();
    finish();
  }
  // The server ended it (its lifetime, or its login no longer valid): the browser comes back.
  void Closed() override { finish(); }

 protected:
  // The hooks do nothing by default, so a plain ChannelStream, such as the log stream, ends
  // without a log line.
  virtual void onSubscribed(const Core::Guid&) {}
  virtual void onStopped(bool) {}
  virtual void onCompleted() {}
  const Core::Guid& id() const { return subscription_.Id; }

 private:
  // Does nothing if Start never subscribed, because there is then no Reader to touch. The exchange
  // lets only the first ending call through, so a second one cannot unsubscribe again.
  void finish() {
    if (!subscribed_ || finished_.exchange(true)) return;
    // The callback is dropped before the subscriber is removed, so the channel no longer holds on
    // to the connection.
    subscription_.Reader->SetWakeup(nullptr);
    unsubscribe_(subscription_.Id);
  }

  std::string first_;
  Subscribe subscribe_;
  Unsubscribe unsubscribe_;
  Format format_;
  Core::Subscription<T> subscription_;
  bool subscribed_ = false;
  // Atomic so that of two ending calls arriving at once exactly one sees false.
  std::atomic<bool> finished_{false};
};

// Adds log lines to the ways a metrics stream ends. The lambdas share ownership of the collector,
// so it still exists when finish unsubscribes. Closed has no hook, so an end decided by the server
// is not logged here.
class MetricsStream final : public ChannelStream<Relay::NetworkMetricsSamplePtr> {
 public:
  MetricsStream(std::string first, std::shared_ptr<Relay::NetworkMetricsCollector> collector, Core::Logger logger)
      : ChannelStream(
            std::move(first), [collector] { return collector->Subscribe(); },
            [collector](const Core::Guid& id) { collector->Unsubscribe(id); },
            [](const Relay::NetworkMetricsSamplePtr& s) { return StreamJson::Sample(*s, WebJsonNaming::Context); }),
        logger_(std::move(logger)) {}

 private:
  void onStopped(bool clientGone) override {
    // A browser that leaves is an ordinary end and is worth only a debug line, while a failed
    // write is a warning.
    if (clientGone) {
      logger_.debug("Metrics stream {SubscriberId} cancelled by the client", id());
    } else {
      logger_.warning("Metrics stream {SubscriberId} failed while writing", id());
    }
  }
  void onCompleted() override { logger_.warning("Metrics stream {SubscriberId} ended server-side without cancellation", id()); }
  Core::Logger logger_;
};

void eventStreamHeaders(HttpResponse& response) {
  response.status = 200;
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-cache");
  response.headers.set("Connection", "keep-alive");
}

}  // namespace

namespace MetricsEndpoints {

void MapMetricsEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  group
      .MapGet("/metrics/network",
              [services](RequestContext& context) {
                const auto& collector = services->Forwarded.Metrics;
                std::vector<Relay::NetworkMetricsSamplePtr> history;
                // Without a collector the history is answered as an empty list with status 200,
                // whereas the stream route below throws.
                if (collector) history = collector->GetHistory();
                context.Json(200, StreamJson::History(static_cast<std::int32_t>(Relay::NetworkMetricsSampler::kInterval.count()),
                                                      history));
              })
      .RequireAuthorization("dashboard.access");

  group
      .MapGet("/metrics/network/stream",
              [services](RequestContext& context) {
                // A copy of the shared pointer, not a reference, since the stream goes on using it
                // after this handler returns.
                auto collector = services->Forwarded.Metrics;
                // Tested before the headers are set, so an error answer is not already marked as
                // an event stream.
                if (!collector) throw InvalidOperationException("No network metrics collector.");
                eventStreamHeaders(context.Response);
                // Asks a proxy that honours this header to pass events on at once instead of
                // collecting them in a buffer.
                context.Response.headers.set("X-Accel-Buffering", "no");
                // Tells the browser to wait 2000 ms, which is 2 s, before it reconnects. It also
                // keeps the first piece from being empty when there is no history yet.
                std::string first = "retry: 2000\n\n";
                for (const auto& sample : collector->GetHistory()) first += event(StreamJson::Sample(*sample, WebJsonNaming::Context));
                context.Response.stream = std::make_shared<MetricsStream>(
                    std::move(first), collector, context.App.RootLogger().forContext("Halyard.Relay.NetworkMetricsCollector"));
              })
      .RequireAuthorization("dashboard.access");
}

}  // namespace MetricsEndpoints

namespace TerminalEndpoints {

// No retry field is sent here, so with an empty history first stays empty and Take goes straight
// to the channel. The lambdas keep the buffer alive as long as the stream.
std::shared_ptr<IStreamingBody> CreateLogStream(std::shared_ptr<Relay::AdminPanelLogBuffer> buffer) {
  std::string first;
  for (const auto& entry : buffer->GetHistory()) first += event(StreamJson::Entry(entry));
  return std::make_shared<ChannelStream<Relay::LogEntryRef>>(
      std::move(first), [buffer] { return buffer->Subscribe(); }, [buffer](const Core::Guid& id) { buffer->Unsubscribe(id); },
      [](const Relay::LogEntryRef& e) { return StreamJson::Entry(*e); });
}

void MapTerminalEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  group
      .MapGet("/logs/stream",
              [services](RequestContext& context) {
                auto buffer = services->Forwarded.LogBuffer;
                if (!buffer) throw InvalidOperationException("No administration log buffer.");
                eventStreamHeaders(context.Response);
                context.Response.stream = CreateLogStream(buffer);
              })
      .RequireAuthorization("terminal.access");

  group
      .MapDelete("/logs",
                 [services](RequestContext& context) {
                   // Without a buffer there is nothing to clear, and the answer is 204 all the
                   // same.
                   if (services->Forwarded.LogBuffer) services->Forwarded.LogBuffer->Clear();
                   context.Status(204);
                 })
      .RequireAuthorization("terminal.access");
}

}  // namespace TerminalEndpoints

}  // namespace Halyard::Web
