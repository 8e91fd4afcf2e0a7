#include "server/web/http_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>

#include "native/errors.hpp"
#include "server/web/compression.hpp"
#include "server/web/outside_text.hpp"

namespace Halyard::Web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A nameless file in `directory`: unlinked from the start, so that an upload cut off, refused or
// abandoned by a crash leaves nothing behind. -1 with errno on failure.
int openSpoolFile(const std::string& directory) {
#ifdef O_TMPFILE
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // A file system without O_TMPFILE: a unique name removed at once.
  std::string name = directory + "/.upload-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

// A request body written to a spool file as it arrives, so a large upload is never held in memory.
struct SpoolBody {
  struct value_type {
    std::string directory;
    std::shared_ptr<FileBody> file;  // opened when the body begins
    int error = 0;                   // errno of a failed spool write: the server's fault, not the client's
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      const int fd = openSpoolFile(body_.directory);
      if (fd < 0) return fail(ec);
      body_.file = std::make_shared<FileBody>(fd, 0, 0);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        const char* data = static_cast<const char*>(buffer.data());
        std::size_t left = buffer.size();
        while (left > 0) {
          const auto n = ::write(body_.file->Descriptor(), data, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            fail(ec);
            return taken;
          }
          data += n;
          left -= static_cast<std::size_t>(n);
          taken += static_cast<std::size_t>(n);
          body_.file->Length += static_cast<std::uint64_t>(n);
        }
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    void fail(beast::error_code& ec) {
      body_.error = errno != 0 ? errno : EIO;
      ec = beast::error_code(body_.error, beast::system_category());
    }
    value_type& body_;
  };
};

using HeaderParser = http::request_parser<http::empty_body>;
using StringParser = http::request_parser<http::string_body>;
using SpoolParser = http::request_parser<SpoolBody>;

// The client went away or said nothing in time: nothing to answer.
bool readEnded(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::eof;
}

// A body read from a file in chunks as the socket takes them, compressed on the way when the
// answer has a coding. A file that ends early fails the write: the connection closes, since the
// length already sent cannot be honoured.
struct StreamedFileBody {
  using value_type = std::shared_ptr<FileBody>;

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(*body) {}

    void init(beast::error_code& ec) {
      ec = {};
      try {
        chunk_.resize(kChunk);
        if (body_.Coding) compressor_.emplace(*body_.Coding);
      } catch (const std::exception&) {
        ec = make_error_code(beast::errc::not_enough_memory);
      }
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      try {
        if (!compressor_) {
          if (sent_ == body_.Length) return boost::none;
          const auto n = read();
          if (n == 0) {
            ec = make_error_code(beast::errc::io_error);
            return boost::none;
          }
          sent_ += n;
          return {{asio::const_buffer(chunk_.data(), n), sent_ < body_.Length}};
        }
        out_.clear();
        while (out_.empty() && !finished_) {
          const auto n = sent_ < body_.Length ? read() : 0;
          sent_ += n;
          finished_ = n == 0;
          compressor_->process(std::string_view(chunk_.data(), n), finished_, out_);
        }
        if (out_.empty()) return boost::none;
        return {{asio::const_buffer(out_.data(), out_.size()), !finished_}};
      } catch (const std::exception&) {
        ec = make_error_code(beast::errc::io_error);
        return boost::none;
      }
    }

   private:
    static constexpr std::size_t kChunk = 64 * 1024;

    std::size_t read() {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, body_.Length - sent_));
      return body_.ReadAt(body_.Offset + sent_, chunk_.data(), want);
    }

    FileBody& body_;
    std::string chunk_;
    std::string out_;
    std::optional<StreamCompressor> compressor_;
    std::uint64_t sent_ = 0;
    bool finished_ = false;
  };
};

std::string addressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  return address.to_string();
}

// One remote address counts once whether it came in over IPv4 or as IPv4-mapped IPv6, and an IPv6
// source by its /64.
std::string addressKey(const asio::ip::address& address) { return SourceKey(address.to_string()); }

class Session;

// Open connections in all and per remote address, with the caps they may not pass, and the
// connections waiting for a request (oldest first): when all places are taken, the oldest of those
// makes room, so idle connections cannot keep everyone else out.
class ConnectionCounter {
 public:
  enum class Take { Taken, PerAddressFull, TotalFull };
  using WaitingList = std::list<std::weak_ptr<Session>>;

  // `reserved`: places of the total that connections in a transfer never take (0: a quarter).
  // `streams`: event streams open at once (0: an eighth of the total).
  void setCaps(std::size_t total, std::size_t perAddress, std::size_t reserved = 0, std::size_t streams = 0) {
    std::lock_guard lock(mutex_);
    cap_ = total;
    perAddressCap_ = perAddress;
    if (reserved == 0) reserved = total / 4;
    transferCap_ = total > reserved ? total - reserved : 1;
    streamCap_ = streams > 0 ? std::min(streams, total) : std::max<std::size_t>(1, total / 8);
  }
  std::size_t streamCap() const {
    std::lock_guard lock(mutex_);
    return streamCap_;
  }
  std::size_t streams() const noexcept { return streams_.load(std::memory_order_relaxed); }
  // An event stream begins; false when streams hold every place they may.
  bool tryBeginStream() {
    std::lock_guard lock(mutex_);
    if (streams_.load(std::memory_order_relaxed) >= streamCap_) return false;
    streams_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void endStream() { streams_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t transferCap() const {
    std::lock_guard lock(mutex_);
    return transferCap_;
  }
  std::size_t transfers() const noexcept { return transfers_.load(std::memory_order_relaxed); }
  // A connection begins moving a body; false when transfers already hold every place they may.
  bool tryBeginTransfer() {
    std::lock_guard lock(mutex_);
    if (transfers_.load(std::memory_order_relaxed) >= transferCap_) return false;
    transfers_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void endTransfer() { transfers_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t cap() const {
    std::lock_guard lock(mutex_);
    return cap_;
  }
  std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
  std::size_t waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

  // Counts the connection unless it would pass a cap. With `evicting`, the total may be passed by
  // an eighth while connections that were asked to make room close.
  Take tryTake(const std::string& address, bool evicting = false) {
    std::lock_guard lock(mutex_);
    const auto open = open_.load(std::memory_order_relaxed);
    if (open >= (evicting ? cap_ + cap_ / 8 + 1 : cap_)) return Take::TotalFull;
    auto& mine = byAddress_[address];
    if (mine >= perAddressCap_) {
      if (mine == 0) byAddress_.erase(address);
      return Take::PerAddressFull;
    }
    ++mine;
    open_.fetch_add(1, std::memory_order_relaxed);
    return Take::Taken;
  }

  // A session waits for a request / no longer does; `place` is its entry in the list, if any.
  void waiting(const std::shared_ptr<Session>& session, std::optional<WaitingList::iterator>& place) {
    std::lock_guard lock(mutex_);
    if (place) waiting_.erase(*place);
    place = waiting_.insert(waiting_.end(), session);
  }
  void busy(std::optional<WaitingList::iterator>& place) {
    std::lock_guard lock(mutex_);
    if (place) waiting_.erase(*place);
    place.reset();
  }
  // The connection that has waited longest, taken off the list (its session learns through `place`
  // being reset under the same lock); none when nobody waits.
  std::shared_ptr<Session> takeOldestWaiting();
  void release(const std::string& address) {
    std::lock_guard lock(mutex_);
    open_.fetch_sub(1, std::memory_order_relaxed);
    const auto it = byAddress_.find(address);
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::size_t> open_{0};
  std::size_t cap_ = SIZE_MAX;
  std::size_t perAddressCap_ = SIZE_MAX;
  std::size_t transferCap_ = SIZE_MAX;
  std::atomic<std::size_t> transfers_{0};
  std::size_t streamCap_ = SIZE_MAX;
  std::atomic<std::size_t> streams_{0};
  std::unordered_map<std::string, std::size_t> byAddress_;
  WaitingList waiting_;
};

// How many connections the open-file limit leaves room for: each may hold a second descriptor (a
// spooled upload or a file being sent), and `reserve` stay free for the program's own files.
std::size_t descriptorBudget(std::size_t reserve, std::uint64_t& limitOut) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  limitOut = limit.rlim_cur;
  std::size_t open = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(folder);
  }
  const auto available = limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
  return available > reserve ? std::max<std::size_t>(1, (available - reserve) / 2) : 1;
}

// Accept failures that mean the process or the system is out of descriptors or memory: accepting
// again at once would fail the same way.
bool outOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == beast::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// An answer with its serializer, kept together while it is written in steps.
template <class Body>
struct Outgoing {
  http::response<Body> message;
  std::optional<http::response_serializer<Body>> serializer;
  std::shared_ptr<const void> lease;  // the handler's hold on the answer (a transfer place of its caller)
};

// A line folded onto the next one (obs-fold): a line of the header that begins with a space or a tab.
bool hasObsFold(std::string_view header) {
  for (auto at = header.find('\n'); at != std::string_view::npos && at + 1 < header.size(); at = header.find('\n', at + 1)) {
    if (header[at + 1] == ' ' || header[at + 1] == '\t') return true;
  }
  return false;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The framing a request's headers declare, as RFC 9112 (section 6.3) has it: 0 when it reads
// soundly, else the status to refuse it with (the connection then closes, as its end is unknown).
unsigned framingRefusal(const http::request_header<>& head) {
  const auto hosts = head.count(http::field::host);
  if (hosts > 1 || (head.version() >= 11 && hosts == 0)) return 400;
  // An http(s) address names a host: an empty one names none (RFC 9110, section 4.2.1).
  if (hosts == 1 && trimBlanks(head[http::field::host]).empty()) return 400;
  if (head.count(http::field::transfer_encoding) == 0) return 0;
  // A length beside a transfer coding, or a coding in HTTP/1.0: another reader may frame it the other way.
  if (head.count(http::field::content_length) != 0 || head.version() < 11) return 400;
  std::vector<std::string> codings;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view rest = field.value();
    while (true) {
      const auto comma = rest.find(',');
      const auto coding = trimBlanks(rest.substr(0, comma));
      if (!coding.empty()) codings.push_back(lowerAscii(coding));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || codings.back() != "chunked") return 400;
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
  // Codings under the chunks ("gzip, chunked") are none this server undoes.
  return codings.size() > 1 ? 501 : 0;
}

// An absolute-form target ("http://host/path?query") as the origin form and the authority it names.
bool splitAbsoluteForm(std::string& target, std::string& authority) {
  std::string_view t = target;
  std::size_t schemeLength = 0;
  if (startsWithIgnoreCase(t, "http://")) schemeLength = 7;
  else if (startsWithIgnoreCase(t, "https://")) schemeLength = 8;
  else return false;
  t.remove_prefix(schemeLength);
  const auto end = t.find_first_of("/?#");
  authority = std::string(t.substr(0, end));
  std::string rest = end == std::string_view::npos ? std::string() : std::string(t.substr(end));
  if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
  target = std::move(rest);
  return true;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `address` is the key the connection was counted under in `connections`.
  Session(tcp::socket socket, const HttpServerOptions& options, IHttpHandler& handler, asio::thread_pool& workers,
          asio::thread_pool& outsideWorkers, asio::thread_pool& loginWorkers, std::atomic<std::size_t>& loginInFlight,
          const Core::Logger& logger, std::atomic<bool>& stopping, ConnectionCounter& connections, std::string address)
      : stream_(std::move(socket)),
        options_(options),
        handler_(handler),
        workers_(workers),
        outsideWorkers_(outsideWorkers),
        loginWorkers_(loginWorkers),
        loginInFlight_(loginInFlight),
        logger_(logger),
        stopping_(stopping),
        connections_(connections),
        countedAddress_(std::move(address)) {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddress_ = addressText(remote);
  }

  ~Session() {
    // A server stopping with a stream open: its producer still hears of it.
    if (streamBody_) streamBody_->Stopped(true);
    endStreamPlace();
    endTransfer();
    connections_.busy(waitingPlace_);
    connections_.release(countedAddress_);
  }

  // Closes a connection that waits for a request (or for its answer's pause), to make room for a new one.
  void evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->pause_.cancel();
      self->close();
    });
  }

  std::optional<ConnectionCounter::WaitingList::iterator> waitingPlace_;  // guarded by the counter

  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    if (stopping_.load(std::memory_order_relaxed)) return close();
    headerParser_.emplace();
    headerParser_->header_limit(static_cast<std::uint32_t>(options_.headerLimit));
    // A declared length above the limit fails here already, before any of the body is read.
    headerParser_->body_limit(options_.bodyLimit);
    // A kept-alive connection waits a shorter while for its next request than a new one for its first.
    stream_.expires_after(answered_ ? std::min(options_.keepAliveTimeout, options_.readTimeout) : options_.readTimeout);
    connections_.waiting(shared_from_this(), waitingPlace_);
    folded_ = false;
    headerBegun_ = false;
    headerBytes_ = 0;
    parseHeader();
  }

  // Reads the header by hand rather than with async_read_header, so that its bytes can be looked
  // at before the parser joins folded lines: a fold is refused, never unfolded.
  void parseHeader() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const auto data = buffer_.data();
      const auto used = headerParser_->put(data, ec);
      if (ec == http::error::need_more) ec = {};
      // The parser may take the header in parts: each part is looked at, and one that begins a line
      // with a blank continues the line before it.
      const std::string_view part(static_cast<const char*>(data.data()), used);
      folded_ = folded_ || hasObsFold(part) || (headerBegun_ && !part.empty() && (part[0] == ' ' || part[0] == '\t'));
      headerBegun_ = headerBegun_ || used > 0;
      buffer_.consume(used);
      // The parser's own limit counts what one call takes: the header's bytes are counted here
      // across all of them, what waits in the buffer included.
      headerBytes_ += used;
      if (!ec && headerBytes_ + (headerParser_->is_header_done() ? 0 : buffer_.size()) > options_.headerLimit) {
        ec = http::error::header_limit;
      }
      if (ec || headerParser_->is_header_done()) return onHeader(ec);
    }
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec == asio::error::eof) ec = self->headerParser_->got_some() || self->buffer_.size() > 0
                                           ? beast::error_code(http::error::partial_message)
                                           : beast::error_code(http::error::end_of_stream);
      if (ec) return self->onHeader(ec);
      self->parseHeader();
    });
  }

  void onHeader(beast::error_code ec) {
    connections_.busy(waitingPlace_);
    if (readEnded(ec)) return close();
    if (ec == http::error::body_limit) return answerAndClose(413);
    if (ec == http::error::header_limit) return answerAndClose(431);
    if (ec || folded_) return answerAndClose(400);

    const auto& head = headerParser_->get();
    version_ = head.version();
    if (const auto refusal = framingRefusal(head)) return answerAndClose(static_cast<int>(refusal));
    request_ = std::make_shared<HttpRequest>();
    request_->method = std::string(head.method_string());
    request_->target = std::string(head.target());
    std::string authority;
    const bool absolute = splitAbsoluteForm(request_->target, authority);
    if (absolute && (authority.empty() || authority.front() == ':')) return answerAndClose(400);
    splitTarget(request_->target, request_->path, request_->query);
    for (const auto& field : head) {
      // An absolute-form target names the host itself; a Host beside it is ignored.
      if (absolute && field.name() == http::field::host) continue;
      request_->headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (absolute) request_->headers.add("Host", authority);
    request_->remoteAddress = remoteAddress_;
    keepAlive_ = head.keep_alive();
    version_ = head.version();
    headRequest_ = head.method() == http::verb::head;
    const bool expectContinue = version_ >= 11 && beast::iequals(head[http::field::expect], "100-continue");

    if (headerParser_->is_done()) {
      headerParser_.reset();
      return dispatch();
    }
    const bool streamed = handler_.streamsBody(*request_);
    bodyLimit_ = std::min(options_.bodyLimit, handler_.bodyLimit(*request_));
    if (const auto length = headerParser_->content_length(); length && *length > bodyLimit_) return answerAndClose(413);
    admitBody(expectContinue, streamed);
  }

  // The handler's checks that need no body run first (on a worker, as they may block), so a caller
  // without the right is refused before anything of the body is read or held.
  void admitBody(bool expectContinue, bool streamed) {
    auto answer = std::make_shared<HttpResponse>();
    auto* pool = poolFor(*request_);
    if (!pool) return refuseBusy();
    asio::post(*pool, [self = shared_from_this(), request = request_, answer, expectContinue, streamed] {
      bool admitted = false;
      try {
        admitted = self->handler_.admitsBody(*request, *answer);
      } catch (const std::exception& e) {
        self->logger_.error(e, "An unhandled exception has occurred while executing the request");
        answer->clear();
        answer->status = 500;
      } catch (...) {
        answer->clear();
        answer->status = 500;
      }
      self->leavePool(*request);
      asio::post(self->stream_.get_executor(), [self, answer, admitted, expectContinue, streamed] {
        if (self->stopping_.load(std::memory_order_relaxed)) return self->close();
        if (!admitted) return self->refuse(answer);
        // A body in progress may not take the places kept for new connections.
        if (!self->beginTransfer()) return self->refuseBusy();
        self->bodyStart_ = std::chrono::steady_clock::now();
        self->bodyBytes_ = 0;
        if (streamed) {
          self->spooledAdmitted_ = true;
          self->spoolParser_.emplace(std::move(*self->headerParser_));
          self->spoolParser_->body_limit(self->bodyLimit_);
          self->spoolParser_->get().body().directory = self->options_.spoolDirectory;
        } else {
          self->stringParser_.emplace(std::move(*self->headerParser_));
          self->stringParser_->body_limit(self->bodyLimit_);
        }
        self->headerParser_.reset();
        self->stream_.expires_after(self->options_.readTimeout);
        self->beginBody(expectContinue);
      });
    });
  }

  void beginBody(bool expectContinue) {
    if (!expectContinue) return readBody();
    // The client waits for this before it sends the body.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->readBody();
    });
  }

  void readBody() {
    if (stringParser_) {
      // Under the deadline set once it was admitted: a body held in memory arrives whole in time.
      http::async_read(stream_, buffer_, *stringParser_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
      return;
    }
    // A spooled body may be long; each read must come in time, and the whole at the least rate.
    stream_.expires_at(paced(options_.readTimeout, bodyStart_, bodyBytes_));
    http::async_read_some(stream_, buffer_, *spoolParser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->bodyBytes_ += n;
      if (!ec && !self->spoolParser_->is_done()) return self->readBody();
      self->onBody(ec);
    });
  }

  // The end of the next step of a body: within `step`, and no later than the least rate allows for
  // what has moved since `start`.
  std::chrono::steady_clock::time_point paced(std::chrono::milliseconds step, std::chrono::steady_clock::time_point start,
                                              std::uint64_t moved) const {
    const auto now = std::chrono::steady_clock::now();
    auto until = now + step;
    if (options_.minBodyRate > 0) {
      const auto earned = std::chrono::milliseconds(moved * 1000 / options_.minBodyRate);
      until = std::min(until, start + options_.bodyRateGrace + earned);
    }
    return until;
  }

  bool beginTransfer() {
    if (inTransfer_) return true;
    inTransfer_ = connections_.tryBeginTransfer();
    return inTransfer_;
  }
  void endTransfer() {
    if (!inTransfer_) return;
    inTransfer_ = false;
    connections_.endTransfer();
  }

  // Every place a transfer may take is taken, or the login's outside calls are all in use.
  void refuseBusy() {
    auto answer = std::make_shared<HttpResponse>();
    answer->status = 503;
    answer->headers.set("Retry-After", "5");
    refuse(std::move(answer));
  }

  void onBody(beast::error_code ec) {
    const int spoolError = spoolParser_ ? spoolParser_->get().body().error : 0;
    if (spoolError != 0) {
      logger_.error("Could not spool a request body to {Directory}: {Reason}", options_.spoolDirectory,
                    std::string(std::strerror(spoolError)));
      spoolParser_.reset();
      return answerAndClose(500);
    }
    endTransfer();
    if (readEnded(ec)) return close();
    if (ec == http::error::body_limit) return answerAndClose(413);
    if (ec) return answerAndClose(400);
    if (stringParser_) {
      request_->body = std::move(stringParser_->get().body());
      stringParser_.reset();
    } else {
      request_->bodyFile = std::move(spoolParser_->get().body().file);
      spoolParser_.reset();
    }
    dispatch();
  }

  void dispatch() {
    stream_.expires_never();
    auto request = std::move(request_);
    if (handler_.answersInline(*request)) {
      auto response = std::make_shared<HttpResponse>();
      runHandler(*request, *response);
      return write(std::move(response));
    }
    // A spooled body's request had its login checked before the body came: its handler (a copy of
    // the body, a sync, a rename) runs with the other work, not on the threads token checks wait on.
    auto* pool = spooledAdmitted_ && !handler_.callsOutside(*request) ? &workers_ : poolFor(*request);
    spooledAdmitted_ = false;
    if (!pool) {
      keepAlive_ = false;
      auto answer = std::make_shared<HttpResponse>();
      answer->status = 503;
      answer->headers.set("Retry-After", "5");
      return write(std::move(answer));
    }
    asio::post(*pool, [self = shared_from_this(), request] {
      auto response = std::make_shared<HttpResponse>();
      self->runHandler(*request, *response);
      self->leavePool(*request);
      asio::post(self->stream_.get_executor(), [self, response]() mutable { self->write(std::move(response)); });
    });
  }

  // A request that may wait on an outside service has a pool of its own: however long it waits, the
  // workers stay free for everything else. A route that calls outside for anyone has a smaller one
  // still, taken by a few at a time: none (answered 503) when those are all taken.
  asio::thread_pool* poolFor(const HttpRequest& request) {
    if (handler_.callsOutside(request)) {
      if (loginInFlight_.fetch_add(1) >= options_.loginQueue) {
        loginInFlight_.fetch_sub(1);
        return nullptr;
      }
      return &loginWorkers_;
    }
    return handler_.waitsOnOutside(request) ? &outsideWorkers_ : &workers_;
  }
  void leavePool(const HttpRequest& request) {
    if (handler_.callsOutside(request)) loginInFlight_.fetch_sub(1);
  }

  void runHandler(HttpRequest& request, HttpResponse& response) {
    try {
      handler_.handle(request, response);
    } catch (const std::exception& e) {
      logger_.error(e, "An unhandled exception has occurred while executing the request");
      response.clear();
      response.status = 500;
    } catch (...) {
      response.clear();
      response.status = 500;
    }
  }

  void write(std::shared_ptr<HttpResponse> answer) {
    if (answer->answerAfter > std::chrono::milliseconds::zero()) {
      // Nothing is owed before the pause ends: the connection may make room meanwhile.
      pause_.expires_after(std::exchange(answer->answerAfter, std::chrono::milliseconds::zero()));
      connections_.waiting(shared_from_this(), waitingPlace_);
      pause_.async_wait([self = shared_from_this(), answer](beast::error_code ec) {
        self->connections_.busy(self->waitingPlace_);
        if (ec || self->stopping_.load(std::memory_order_relaxed)) return self->close();
        self->write(answer);
      });
      return;
    }
    if (answer->stream && !headRequest_) return startStream(std::move(answer));
    const auto status = static_cast<unsigned>(answer->status);
    const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (answer->file && !bodiless) {
      const bool coded = answer->file->Coding.has_value();
      // A compressed stream has no length beforehand: chunked, or the end of the connection for HTTP/1.0.
      if (coded && version_ < 11) keepAlive_ = false;
      if (!headRequest_) return writeFile(std::move(answer), coded);
      answer->body.clear();
      if (!coded) answer->headers.set("Content-Length", std::to_string(answer->file->Length));
    }
    auto out = std::make_shared<Outgoing<http::string_body>>();
    auto& message = out->message;
    message.version(version_);
    message.result(status);
    for (const auto& [name, value] : answer->headers.items()) message.insert(name, value);
    message.keep_alive(keepAlive_);
    if (answer->file) {
      // HEAD of a file: the headers alone, Content-Length as set above.
    } else if (bodiless) {
      message.body().clear();
    } else {
      const auto size = answer->body.size();
      message.body() = std::move(answer->body);
      message.content_length(size);
      if (headRequest_) message.body().clear();
      if (headRequest_) message.set(http::field::content_length, std::to_string(size));
    }
    // Every answer keeps the least rate once its grace time is over, not only a file: answers piled
    // up for a client that reads nothing hold its place no longer than a stalled file would.
    bodyStart_ = std::chrono::steady_clock::now();
    bodyBytes_ = 0;
    send(
        std::move(out),
        [self = shared_from_this()](beast::error_code ec) {
          if (!ec && self->lingering_) return self->lingerClose();
          self->afterAnswer(ec);
        },
        true);
  }

  void writeFile(std::shared_ptr<HttpResponse> answer, bool coded) {
    // A file being sent may not take the places kept for new connections.
    if (!beginTransfer()) {
      auto busy = std::make_shared<HttpResponse>();
      busy->status = 503;
      busy->headers.set("Retry-After", "5");
      keepAlive_ = false;
      return write(std::move(busy));
    }
    bodyStart_ = std::chrono::steady_clock::now();
    bodyBytes_ = 0;
    auto out = std::make_shared<Outgoing<StreamedFileBody>>();
    out->lease = std::move(answer->lease);
    auto& message = out->message;
    message.version(version_);
    message.result(static_cast<unsigned>(answer->status));
    for (const auto& [name, value] : answer->headers.items()) message.insert(name, value);
    message.keep_alive(keepAlive_);
    message.body() = std::move(answer->file);
    if (!coded) {
      message.content_length(message.body()->Length);
    } else if (version_ >= 11) {
      message.chunked(true);
    }
    send(std::move(out), [self = shared_from_this()](beast::error_code ec) { self->afterAnswer(ec); }, true);
  }

  void afterAnswer(const beast::error_code& ec) {
    endTransfer();
    if (ec || !keepAlive_) return close();
    answered_ = true;
    read();
  }

  // Writes an answer step by step; each step must make progress within the write time-out, so a
  // client that stops reading loses its connection instead of holding the answer.
  // A `paced` answer must also keep the least rate once its grace time is over.
  template <class Body, class Done>
  void send(std::shared_ptr<Outgoing<Body>> out, Done done, bool paced = false) {
    if (!out->serializer) out->serializer.emplace(out->message);
    if (paced) {
      stream_.expires_at(this->paced(options_.writeTimeout, bodyStart_, bodyBytes_));
    } else {
      stream_.expires_after(options_.writeTimeout);
    }
    http::async_write_some(stream_, *out->serializer,
                           [self = shared_from_this(), out, done = std::move(done), paced](beast::error_code ec, std::size_t n) mutable {
                             self->bodyBytes_ += n;
                             if (!ec && !out->serializer->is_done()) return self->send(std::move(out), std::move(done), paced);
                             self->stream_.expires_never();
                             done(ec);
                           });
  }

  // ---- streamed bodies: chunked pieces on this strand, a pending read watching for the client ----

  void startStream(std::shared_ptr<HttpResponse> answer) {
    // A stream holds its connection for as long as it runs: streams have places of their own.
    if (!connections_.tryBeginStream()) {
      auto busy = std::make_shared<HttpResponse>();
      busy->status = 503;
      busy->headers.set("Retry-After", "5");
      keepAlive_ = false;
      return write(std::move(busy));
    }
    inStream_ = true;
    streamBody_ = std::move(answer->stream);
    streamLease_ = std::move(answer->lease);
    streamEnds_ = std::chrono::steady_clock::now() + options_.streamLifetime;
    keepAlive_ = false;
    std::string head = "HTTP/1.1 " + std::to_string(answer->status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(answer->status))) + "\r\n";
    for (const auto& [name, value] : answer->headers.items()) {
      if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
      head += name + ": " + value + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    pending_ = std::make_shared<std::string>(std::move(head));
    writing_ = true;
    stream_.expires_after(options_.writeTimeout);
    asio::async_write(stream_, asio::buffer(*pending_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->pending_.reset();
      self->stream_.expires_never();
      if (ec) return self->stopStream(false);
      if (!self->streamBody_) return;
      self->watchClient();
      self->watchStream();
      std::weak_ptr<Session> weak = self;
      self->streamBody_->Start([weak] {
        if (auto s = weak.lock()) asio::post(s->stream_.get_executor(), [s] { s->pump(); });
      });
      self->pump();
    });
  }

  // Until the stream's lifetime is over, asks every check interval (on a worker) whether it may go on.
  void watchStream() {
    if (!streamBody_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= streamEnds_) return endStreamFromServer();
    streamTimer_.expires_at(std::min(streamEnds_, now + options_.streamCheckInterval));
    streamTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->streamBody_) return;
      if (std::chrono::steady_clock::now() >= self->streamEnds_) return self->endStreamFromServer();
      asio::post(self->workers_, [self, body = self->streamBody_] {
        bool allowed = false;
        try {
          allowed = body->StillAllowed();
        } catch (const std::exception& e) {
          self->logger_.error(e, "An event stream could not be checked");
        }
        asio::post(self->stream_.get_executor(), [self, allowed] {
          if (!allowed) return self->endStreamFromServer();
          self->watchStream();
        });
      });
    });
  }

  // The server ends the stream: the last chunk once what is being written is out, then the close.
  void endStreamFromServer() {
    if (!streamBody_) return;
    ending_ = true;
    if (writing_) return;  // the write's end comes back here through pump
    auto body = std::move(streamBody_);
    streamBody_.reset();
    body->Closed();
    endStreamPlace();
    pending_ = std::make_shared<std::string>("0\r\n\r\n");
    writing_ = true;
    stream_.expires_after(options_.writeTimeout);
    asio::async_write(stream_, asio::buffer(*pending_), [self = shared_from_this()](beast::error_code, std::size_t) {
      self->writing_ = false;
      self->pending_.reset();
      self->stream_.expires_never();
      self->close();
    });
  }

  void endStreamPlace() {
    streamLease_.reset();
    streamTimer_.cancel();
    if (!inStream_) return;
    inStream_ = false;
    connections_.endStream();
  }

  void watchClient() {
    stream_.socket().async_read_some(asio::buffer(probe_), [self = shared_from_this()](beast::error_code, std::size_t) {
      // Anything from the client (its end, above all) ends the stream: it sends nothing else.
      self->stopStream(true);
    });
  }

  void pump() {
    if (!streamBody_ || writing_) return;
    if (ending_) return endStreamFromServer();
    auto piece = streamBody_->Take();
    if (piece.Bytes.empty() && !piece.End) return;
    std::string chunk;
    if (!piece.Bytes.empty()) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.Bytes.size());
      chunk.reserve(piece.Bytes.size() + 32);
      chunk = size;
      chunk += piece.Bytes;
      chunk += "\r\n";
      piece.Bytes = std::string();
    }
    if (piece.End) chunk += "0\r\n\r\n";
    pending_ = std::make_shared<std::string>(std::move(chunk));
    writing_ = true;
    const bool end = piece.End;
    // A subscriber that stops reading is dropped rather than left to hold what piles up for it.
    stream_.expires_after(options_.writeTimeout);
    asio::async_write(stream_, asio::buffer(*pending_), [self = shared_from_this(), end](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      // A chunk written is let go at once: a quiet stream holds nothing of what it sent.
      self->pending_.reset();
      self->stream_.expires_never();
      if (ec) return self->stopStream(false);
      if (end) {
        auto body = std::move(self->streamBody_);
        self->streamBody_.reset();
        self->endStreamPlace();
        if (body) body->Completed();
        return self->close();
      }
      self->pump();
    });
  }

  void stopStream(bool clientGone) {
    auto body = std::move(streamBody_);
    streamBody_.reset();
    endStreamPlace();
    if (body) body->Stopped(clientGone);
    close();
  }

  // A request refused before its end was read: the client may still be sending.
  void answerAndClose(int status) {
    keepAlive_ = false;
    lingering_ = true;
    request_.reset();
    stringParser_.reset();
    spoolParser_.reset();  // closes a spool file at once
    auto answer = std::make_shared<HttpResponse>();
    answer->status = status;
    headRequest_ = false;
    write(std::move(answer));
  }

  // A request refused on its headers: answered without its body having been read.
  void refuse(std::shared_ptr<HttpResponse> answer) {
    keepAlive_ = false;
    lingering_ = true;
    request_.reset();
    headerParser_.reset();
    answer->stream.reset();
    write(std::move(answer));
  }

  // Stops sending, then reads and drops what the client still sends for a moment before closing:
  // closing with unread bytes would reset the connection, and the client could lose the answer.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Nothing more is owed to it: it may make room for a new connection like one that waits.
    endTransfer();
    connections_.waiting(shared_from_this(), waitingPlace_);
    stream_.expires_after(std::min<std::chrono::milliseconds>(options_.readTimeout, std::chrono::seconds(5)));
    drain(std::make_shared<std::array<char, 16 * 1024>>());
  }

  void drain(std::shared_ptr<std::array<char, 16 * 1024>> sink) {
    stream_.async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain(sink);
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  asio::steady_timer pause_{stream_.get_executor()};  // before an answer that waits (answerAfter)
  const HttpServerOptions& options_;
  IHttpHandler& handler_;
  asio::thread_pool& workers_;
  asio::thread_pool& outsideWorkers_;
  asio::thread_pool& loginWorkers_;
  std::atomic<std::size_t>& loginInFlight_;
  const Core::Logger& logger_;
  std::atomic<bool>& stopping_;
  ConnectionCounter& connections_;
  std::string countedAddress_;
  beast::flat_buffer buffer_;
  std::optional<HeaderParser> headerParser_;
  std::optional<StringParser> stringParser_;
  std::optional<SpoolParser> spoolParser_;
  std::shared_ptr<HttpRequest> request_;  // the request whose body is being read
  std::string remoteAddress_;
  std::shared_ptr<IStreamingBody> streamBody_;
  std::shared_ptr<const void> streamLease_;  // the login's place for the stream
  asio::steady_timer streamTimer_{stream_.get_executor()};
  std::chrono::steady_clock::time_point streamEnds_{};
  bool inStream_ = false;  // holds one of the streams' places
  bool ending_ = false;    // the server ends the stream once the write in progress is out
  std::shared_ptr<std::string> pending_;
  std::array<char, 64> probe_{};
  std::uint64_t bodyLimit_ = 0;
  std::chrono::steady_clock::time_point bodyStart_{};
  std::uint64_t bodyBytes_ = 0;  // of the body being read or the file being sent
  bool inTransfer_ = false;
  bool spooledAdmitted_ = false;  // the body being read is spooled, its request admitted on its headers
  bool folded_ = false;       // the header has a folded line
  bool headerBegun_ = false;  // part of the header was taken already
  std::size_t headerBytes_ = 0;  // of the header being read
  bool writing_ = false;
  bool lingering_ = false;
  bool answered_ = false;  // a request was answered: the connection now waits as a kept-alive one
  bool keepAlive_ = true;
  bool headRequest_ = false;
  unsigned version_ = 11;
};

}  // namespace

std::shared_ptr<Session> ConnectionCounter::takeOldestWaiting() {
  std::lock_guard lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    // A session already going away keeps its entry: its destructor takes it off the list, and
    // taking it here as well would remove it twice.
    auto session = it->lock();
    if (!session) continue;
    waiting_.erase(it);
    session->waitingPlace_.reset();
    return session;
  }
  return nullptr;
}

struct HttpServer::Impl {
  Impl(HttpServerOptions o, std::shared_ptr<IHttpHandler> h, Core::Logger l)
      : options(std::move(o)),
        handler(std::move(h)),
        logger(std::move(l)),
        ioc(options.ioThreads),
        workers(static_cast<std::size_t>(std::max(1, options.workerThreads))),
        outsideWorkers(static_cast<std::size_t>(std::max(1, options.outsideThreads))),
        loginWorkers(static_cast<std::size_t>(std::max(1, options.loginThreads))) {}

  HttpServerOptions options;
  std::shared_ptr<IHttpHandler> handler;
  Core::Logger logger;
  ConnectionCounter connections;  // before the context: sessions it still holds release into it
  std::mutex warnMutex;
  std::chrono::steady_clock::time_point lastRefusalWarning{};
  std::chrono::steady_clock::time_point lastAcceptWarning{};
  asio::io_context ioc;
  asio::thread_pool workers;
  asio::thread_pool outsideWorkers;
  asio::thread_pool loginWorkers;
  std::atomic<std::size_t> loginInFlight{0};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::uint16_t boundPort = 0;
  std::mutex stopMutex;
  bool started = false;
  std::uint64_t descriptorLimit = 0;
  bool stopped = false;

  void listen(const tcp::endpoint& endpoint, bool dualStack) {
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(ioc));
    beast::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) {
      throw IOException("Failed to bind to address http://" +
                        (endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                    : endpoint.address().to_string()) +
                        ":" + std::to_string(endpoint.port()) + ": " + ec.message() + ".");
    }
    boundPort = acceptor->local_endpoint().port();
    acceptors.push_back(std::move(acceptor));
  }

  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept(asio::make_strand(ioc), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || stopping.load()) return;
      if (ec && outOfResources(ec)) return backOff(acceptor, ec);
      if (!ec) admit(std::move(socket));
      // What else waits in the backlog is taken now, without a trip through the reactor each: a
      // connection that comes behind a burst waits for the burst's accepting, not its handling.
      for (int more = 0; !ec && more < 64; ++more) {
        tcp::socket next(asio::make_strand(ioc));
        acceptor.accept(next, ec);
        if (!ec) admit(std::move(next));
      }
      accept(acceptor);
    });
  }

  // Out of descriptors: the pending connection stays in the backlog and accepting waits a moment,
  // rather than failing again at once on a busy core.
  void backOff(tcp::acceptor& acceptor, const beast::error_code& ec) {
    if (dueWarning(lastAcceptWarning)) {
      logger.warning("Accepting connections paused: {Reason}", ec.message());
    }
    auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(100));
    timer->async_wait([this, &acceptor, timer](beast::error_code waited) {
      if (waited == asio::error::operation_aborted || stopping.load()) return;
      accept(acceptor);
    });
  }

  void admit(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    auto key = addressKey(remote.address());
    auto taken = connections.tryTake(key);
    if (taken == ConnectionCounter::Take::TotalFull) {
      if (auto oldest = connections.takeOldestWaiting()) {
        oldest->evict();
        taken = connections.tryTake(key, true);
      }
    }
    if (taken != ConnectionCounter::Take::Taken) {
      socket.close(ec);
      if (dueWarning(lastRefusalWarning)) {
        logger.warning("Refused a connection from {Address}: {Open} connections are open (at most {Total}, {PerAddress} from one address)",
                       key, connections.open(), connections.cap(), options.maxConnectionsPerAddress);
      }
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(std::move(socket), options, *handler, workers, outsideWorkers, loginWorkers, loginInFlight,
                              logger, stopping, connections, std::move(key))
        ->run();
  }

  // Once a minute at most, so a flood does not become one of log lines.
  bool dueWarning(std::chrono::steady_clock::time_point& last) {
    std::lock_guard lock(warnMutex);
    const auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::minutes(1)) return false;
    last = now;
    return true;
  }
};

HttpServer::HttpServer(HttpServerOptions options, std::shared_ptr<IHttpHandler> handler, Core::Logger logger)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(logger))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  auto& o = impl_->options;
  if (o.spoolDirectory.empty()) {
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    o.spoolDirectory = ec ? std::string("/tmp") : temp.string();
  }
  const auto& address = o.listenAddress;
  if (address == "*" || address == "0.0.0.0") {
    try {
      impl_->listen(tcp::endpoint(asio::ip::address_v6::any(), o.port), true);
    } catch (const IOException&) {
      // No IPv6 on this machine: IPv4 only.
      impl_->listen(tcp::endpoint(asio::ip::address_v4::any(), o.port), false);
    }
  } else if (address == "localhost" || address == "127.0.0.1") {
    impl_->listen(tcp::endpoint(asio::ip::address_v4::loopback(), o.port), false);
    const auto port = impl_->boundPort;
    try {
      impl_->listen(tcp::endpoint(asio::ip::address_v6::loopback(), port), false);
    } catch (const IOException&) {
      // The machine may have no IPv6 loopback; IPv4 serves alone then.
    }
  } else {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) throw IOException("An invalid IP address or hostname was specified: '" + address + "'.");
    impl_->listen(tcp::endpoint(ip, o.port), false);
  }
  std::uint64_t descriptorLimit = 0;
  const auto budget = descriptorBudget(o.descriptorReserve, descriptorLimit);
  const auto cap = std::min(o.maxConnections, budget);
  impl_->descriptorLimit = descriptorLimit;
  if (cap < o.maxConnections) {
    impl_->logger.information("Connections are limited to {Connections} by the open-file limit of {Limit}", cap,
                              descriptorLimit);
  }
  impl_->connections.setCaps(std::max<std::size_t>(1, cap), std::max<std::size_t>(1, o.maxConnectionsPerAddress),
                             o.reservedPlaces, o.maxStreams);
  for (auto& acceptor : impl_->acceptors) impl_->accept(*acceptor);
  impl_->started = true;
  for (int i = 0; i < std::max(1, o.ioThreads); ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->stopMutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping = true;
  for (auto& acceptor : impl_->acceptors) {
    asio::post(acceptor->get_executor(), [a = acceptor.get()] {
      beast::error_code ec;
      a->close(ec);
    });
  }
  impl_->workers.join();
  impl_->outsideWorkers.join();
  impl_->loginWorkers.join();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

std::uint16_t HttpServer::port() const noexcept { return impl_->boundPort; }

std::size_t HttpServer::connectionCount() const noexcept { return impl_->connections.open(); }

std::size_t HttpServer::connectionCap() const noexcept { return impl_->connections.cap(); }

std::uint64_t HttpServer::descriptorLimit() const noexcept { return impl_->descriptorLimit; }

std::size_t HttpServer::waitingConnectionCount() const noexcept { return impl_->connections.waitingCount(); }

std::size_t HttpServer::transferCount() const noexcept { return impl_->connections.transfers(); }

std::size_t HttpServer::transferCap() const noexcept { return impl_->connections.transferCap(); }

std::size_t HttpServer::streamCount() const noexcept { return impl_->connections.streams(); }

std::size_t HttpServer::streamCap() const noexcept { return impl_->connections.streamCap(); }

}  // namespace Halyard::Web
