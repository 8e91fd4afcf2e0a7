/*
 * Turns log events into short panel entries, keeps the latest in a ring, feeds them to live
 * subscribers and assembles the logger that drives this. A logging thread renders its entry into a
 * Node, swaps the raw pointer into a slot and then publishes it; the Node owns itself until it is
 * swapped out. History readers announce themselves in the slot's reader count, which the replacing
 * thread waits on before dropping that ownership.
 */
#include "server/relay/server_logging.hpp"

#include "server/core/host/process_hooks.hpp"
#include "server/core/host/service_provider.hpp"
#include "server/core/logging/console_sink.hpp"

#include <fmt/format.h>

#include <thread>

#include "native/errors.hpp"

namespace Halyard::Relay {

const Core::Guid& SessionInfoEnricher::SessionId() {
  // A function-local static is initialised once even when several threads log first at the same
  // time, so they all see the same id.
  static const Core::Guid id = Core::Guid::newGuid();
  return id;
}

void SessionInfoEnricher::operator()(Core::LogEvent& event) const {
  event.addPropertyIfAbsent("server_uuid", Core::LogValue::scalar(SessionId().toString()));
}

std::string LogEntry::ToString() const {
  // The printed number is local time: 1000 s since the epoch with an offset of 3600 prints as
  // 4600.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Timestamp.time_since_epoch()).count() +
                       UtcOffsetSeconds;
  return fmt::format("LogEntry {{ Timestamp = {} (offset {} s), Level = {}, Message = {}, Exception = {}, SourceContext = {} }}",
                     seconds, UtcOffsetSeconds, Level, Message, Exception.value_or(""), SourceContext.value_or(""));
}

struct AdminPanelLogBuffer::Node {
  LogEntry entry;
  // While set, this keeps the reference count above zero although the slot holds just a raw
  // pointer.
  std::shared_ptr<Node> self;
};

// The initialisers run before the checks below, so the channel capacity is raised to 1 for the map
// and a bad argument is still reported by the throw. The slots are allocated after the checks,
// because a negative capacity cast to size_t would ask for a huge array.
AdminPanelLogBuffer::AdminPanelLogBuffer(std::int32_t historyCapacity, std::int32_t subscriberChannelCapacity)
    : capacity_(historyCapacity),
      subscribers_(subscriberChannelCapacity > 0 ? static_cast<std::size_t>(subscriberChannelCapacity) : 1) {
  if (historyCapacity < 1) throw ArgumentOutOfRangeException("historyCapacity", "History capacity must be at least 1.");
  if (subscriberChannelCapacity < 1)
    throw ArgumentOutOfRangeException("subscriberChannelCapacity", "Subscriber channel capacity must be at least 1.");
  slots_.reset(new Slot[static_cast<std::size_t>(historyCapacity)]);
}

AdminPanelLogBuffer::~AdminPanelLogBuffer() {
  for (std::int32_t i = 0; i < capacity_; ++i) {
    if (Node* node = slots_[static_cast<std::size_t>(i)].entry.load(std::memory_order_acquire)) {
      // Moving the reference into a local first means the node is destroyed when the local ends,
      // not while its own member is being reset. Nothing waits for readers here, so no other
      // thread may still be using the buffer.
      const std::shared_ptr<Node> dying = std::move(node->self);
    }
  }
}

std::string_view AdminPanelLogBuffer::ShortLevel(Core::LogLevel level) noexcept {
  switch (level) {
    case Core::LogLevel::Verbose:
    case Core::LogLevel::Debug:
      return "DBG";
    case Core::LogLevel::Information:
      return "INF";
    case Core::LogLevel::Warning:
      return "WRN";
    case Core::LogLevel::Error:
      return "ERR";
    default:
      return "FTL";
  }
}

std::string AdminPanelLogBuffer::Truncate(std::string text) {
  if (text.size() <= kMaxTextLength) return text;  // bytes bound UTF-16 units from above
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    const std::size_t width = byte >= 0xF0 ? 2 : 1;  // a supplementary character is a surrogate pair
    // The cut falls on a lead byte, so no character is split. With 8,191 units counted, a two-unit
    // character would make 8,193 and is dropped whole.
    if (units + width > kMaxTextLength) {
      text.resize(i);
      text += "\u2026 [truncated]";
      return text;
    }
    units += width;
  }
  // Long in bytes but within the limit: 5,000 three-byte characters take 15,000 bytes yet count
  // 5,000 units.
  return text;
}

LogEntry AdminPanelLogBuffer::ToEntry(const Core::LogEvent& event) {
  LogEntry entry;
  entry.Timestamp = event.timestamp;
  entry.UtcOffsetSeconds = event.utcOffsetSeconds;
  entry.Level = std::string(ShortLevel(event.level));
  std::string message;
  // Room for the template and a few values at once: one allocation for most lines.
  message.reserve(event.messageTemplate.size() + 48);
  event.renderMessage(message, Core::LogRenderStyle::Display);
  entry.Message = Truncate(std::move(message));
  if (event.exception) entry.Exception = Truncate(*event.exception);
  if (const auto* context = event.findProperty(Core::kSourceContextProperty)) {
    std::string text = context->toString(Core::LogRenderStyle::Display);
    // Strips quotes from both ends, leaving inner ones; a text made of quotes alone becomes empty.
    if (!text.empty() && (text.front() == '"' || text.back() == '"')) {
      const auto first = text.find_first_not_of('"');
      const auto last = text.find_last_not_of('"');
      text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    }
    entry.SourceContext = std::move(text);
  }
  return entry;
}

void AdminPanelLogBuffer::emit(const Core::LogEvent& event) {
  auto node = std::make_shared<Node>(Node{ToEntry(event), nullptr});
  Node* const raw = node.get();
  // The subscribers' reference is taken before the ring's, which then needs no count increment.
  LogEntryRef published;
  // The aliasing pointer shares the node's count while pointing at its entry.
  if (subscriberCount_.load(std::memory_order_acquire) != 0) published = LogEntryRef(node, &raw->entry);
  // Must precede the exchange, since a history reader copies self as soon as it can see the node.
  raw->self = std::move(node);
  const std::int64_t n = count_.fetch_add(1, std::memory_order_acq_rel);
  // With a capacity of 1000, event number 1000 wraps to slot 0 and replaces the oldest entry.
  Slot& slot = slots_[static_cast<std::size_t>(n % capacity_)];
  if (Node* old = slot.entry.exchange(raw, std::memory_order_seq_cst)) retire(slot, old);
  // Another thread may have replaced and retired the node by now, so this uses the published
  // reference and not raw.
  if (published) subscribers_.Publish(published, [this](const Core::Guid& id) { forget(id); });
}

void AdminPanelLogBuffer::retire(Slot& slot, Node* node) noexcept {
  // A reader that counted itself in before the exchange may still be copying the reference; one that
  // counts itself in after it finds the new entry.
  while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  // Frees the node unless a history reader or subscriber still holds a reference, in which case
  // the last of them does.
  const std::shared_ptr<Node> dying = std::move(node->self);
}

Core::Subscription<LogEntryRef> AdminPanelLogBuffer::Subscribe() {
  auto subscription = subscribers_.Subscribe();
  std::lock_guard lock(subscribedMutex_);
  subscribed_.insert(subscription.Id);
  // Stored under the lock so that concurrent changes cannot leave an older size behind. Until this
  // store an emit that reads zero skips publishing.
  subscriberCount_.store(subscribed_.size(), std::memory_order_release);
  return subscription;
}

void AdminPanelLogBuffer::Unsubscribe(const Core::Guid& id) {
  subscribers_.Unsubscribe(id);
  forget(id);
}

void AdminPanelLogBuffer::forget(const Core::Guid& id) {
  std::lock_guard lock(subscribedMutex_);
  // Erasing an unknown id does nothing, so forgetting the same subscriber twice is harmless.
  subscribed_.erase(id);
  subscriberCount_.store(subscribed_.size(), std::memory_order_release);
}

std::vector<LogEntry> AdminPanelLogBuffer::GetHistory() const {
  const std::int64_t c = count_.load(std::memory_order_acquire);
  const std::int64_t m = std::min<std::int64_t>(capacity_, c);
  std::vector<LogEntry> result;
  result.reserve(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) {
    // Walks from the oldest surviving entry: with c = 1003 and capacity 1000, m is 1000, so i = 0
    // reads slot 3 and i = 999 reads slot 2.
    Slot& slot = slots_[static_cast<std::size_t>((c + i - m) % capacity_)];
    // Count in first, then load; the writer exchanges first, then reads the count. Sequential
    // consistency on all four ensures that at least one side sees the other, so self is never
    // moved away during the copy.
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    Node* const node = slot.entry.load(std::memory_order_seq_cst);
    std::shared_ptr<const Node> entry = node != nullptr ? node->self : nullptr;
    slot.readers.fetch_sub(1, std::memory_order_release);
    if (entry) result.push_back(entry->entry);
  }
  return result;
}

void AdminPanelLogBuffer::Clear() {
  // Resetting the count first makes new history reads come back empty before the slots are
  // emptied, and the next emit starts again at slot 0.
  count_.exchange(0, std::memory_order_acq_rel);
  for (std::int32_t i = 0; i < capacity_; ++i) {
    Slot& slot = slots_[static_cast<std::size_t>(i)];
    if (Node* old = slot.entry.exchange(nullptr, std::memory_order_seq_cst)) retire(slot, old);
  }
}

namespace ConfigurationExtensions {

ServerLogging ConfigureOpenTelemetry(Core::Hosting::ServiceCollection& services,
                                     const Core::Hosting::Configuration& /*configuration*/,
                                     ServerLoggingOptions options) {
  using Core::LogLevel;
  const auto base = options.baseDirectory.empty() ? Core::Hosting::programDirectory() : options.baseDirectory;
  Core::RollingFileSinkOptions fileOptions = std::move(options.file);
  // An explicit path is kept as given, and base then plays no part.
  if (fileOptions.path.empty()) fileOptions.path = base / "logs" / "server-.log";

  ServerLogging logging;
  logging.File = std::make_shared<Core::RollingFileSink>(std::move(fileOptions));
  logging.AdminBuffer = std::make_shared<AdminPanelLogBuffer>(1000, 1024);

  Core::LoggerConfiguration config;
  // The minimum can be lowered but not raised past Information: Debug lets debug events through to
  // the extra sink, while Warning still leaves Information for the others.
  config.minimumLevel(std::min(options.minimumLevel, LogLevel::Information))
      .exclude([](const Core::LogEvent& e) {
        // Compares the unrendered template, so the text must match exactly.
        return e.messageTemplate == "An error occurred while watching GameServer events, will retry.";
      })
      .enrich(SessionInfoEnricher())
      .overrideLevel(std::string(kHttpServerLogCategory), LogLevel::Warning)
      .overrideLevel(std::string(kHttpClientLogCategory), LogLevel::Warning)
      .overrideLevel(std::string(kMasterApiLogCategory), LogLevel::Fatal);
  if (options.console) config.writeTo(std::make_shared<Core::ConsoleSink>(options.console), LogLevel::Information);
  config.writeTo(logging.File, LogLevel::Information);
  if (options.extra) config.writeTo(options.extra);
  config.writeTo(logging.AdminBuffer, LogLevel::Information);
  logging.Root = config.createLogger();
  Core::Logger::setGlobal(logging.Root);

  // The registered copy shares its sinks with the returned one, so closing through either closes
  // the same file.
  services.addSingleton<ServerLogging>(std::make_shared<ServerLogging>(logging));
  services.addSingleton<AdminPanelLogBuffer>(logging.AdminBuffer);
  services.addSingleton<Core::Logger>(
      std::make_shared<Core::Logger>(logging.Root.forContext(kRelayServerLogCategory)));
  return logging;
}

}  // namespace ConfigurationExtensions

}  // namespace Halyard::Relay
