// Renderer sub-processes of the runtime stand-in: starting one per browser, the channel between the
// browser process and each renderer (a sequenced-packet socket pair; a region crosses as its memfd
// descriptor, so both sides work on the same shared memory), and the renderer's main loop inside the
// sub-process, which also runs the harness's calls the browser process sends it.
#include "include/capi/cef_app_capi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "hly/standin/cef.h"
#include "hly/standin/win32.h"
#include "hly/text.h"
#include "internal.h"

extern char** environ;

namespace hly::standin::cef {

namespace {

using detail::RegionBytes;
using Clock = std::chrono::steady_clock;
constexpr auto kAnswerCeiling = std::chrono::seconds(30);
constexpr std::size_t kMostPacket = 1 << 20;

enum Packet : std::uint8_t { kMessage = 1, kCommand = 2, kReply = 3, kReady = 4, kQuit = 5 };
enum Op : std::uint8_t {
  kCreateContext = 1,
  kReleaseContext,
  kCallMember,
  kPromiseState,
  kWarnings,
  kSetHitTestPage,
  kSetup,
};

struct PacketWriter {
  std::vector<std::uint8_t> b;
  void U8(std::uint8_t v) { b.push_back(v); }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void F64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    U64(bits);
  }
  void Blob(const void* data, std::size_t n) {
    U64(n);
    const auto* p = static_cast<const std::uint8_t*>(data);
    b.insert(b.end(), p, p + n);
  }
  void Str(const std::u16string& s) { Blob(s.data(), s.size() * sizeof(char16_t)); }
  void Strs(const std::vector<std::u16string>& list) {
    U32(static_cast<std::uint32_t>(list.size()));
    for (const auto& s : list) Str(s);
  }
};

struct PacketReader {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  std::size_t at = 0;
  bool ok = true;
  bool Need(std::size_t k) {
    if (!ok || n - at < k) ok = false;
    return ok;
  }
  std::uint8_t U8() { return Need(1) ? p[at++] : 0; }
  std::uint32_t U32() {
    if (!Need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[at++]) << (8 * i);
    return v;
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::uint64_t U64() {
    if (!Need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[at++]) << (8 * i);
    return v;
  }
  double F64() {
    const std::uint64_t bits = U64();
    double v = 0;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  std::vector<std::uint8_t> Blob() {
    const std::uint64_t k = U64();
    if (!Need(k)) return {};
    std::vector<std::uint8_t> out(p + at, p + at + k);
    at += k;
    return out;
  }
  std::u16string Str() {
    const std::vector<std::uint8_t> bytes = Blob();
    std::u16string out(bytes.size() / sizeof(char16_t), u'\0');
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(char16_t));
    return out;
  }
  std::vector<std::u16string> Strs() {
    std::vector<std::u16string> out;
    const std::uint32_t k = U32();
    for (std::uint32_t i = 0; i < k && ok; ++i) out.push_back(Str());
    return out;
  }
};

// One packet, with a descriptor riding along when `fd` is not -1.
bool SendPacket(int socket, const std::vector<std::uint8_t>& bytes, int fd = -1) {
  iovec io{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = sendmsg(socket, &header, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

// A receiving buffer, sized once (a packet's bytes are never zeroed anew).
struct Inbox {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMostPacket);
  std::size_t size = 0;
};

// False at the end of the channel. A descriptor that came along is in `fd` (else -1).
bool ReceivePacket(int socket, Inbox& inbox, int& fd) {
  fd = -1;
  iovec io{inbox.buffer.data(), inbox.buffer.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n = 0;
  for (;;) {
    n = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  }
  inbox.size = static_cast<std::size_t>(n);
  return (header.msg_flags & MSG_TRUNC) == 0;
}

// A message packet: the frame, the name and the region's size; the region's descriptor rides along.
std::vector<std::uint8_t> MessagePacket(const std::u16string& frame, const std::u16string& name,
                                        const std::shared_ptr<RegionBytes>& region) {
  PacketWriter w;
  w.U8(kMessage);
  w.Str(frame);
  w.Str(name);
  w.U8(region != nullptr ? 1 : 0);
  w.U64(region != nullptr ? region->size() : 0);
  return w.b;
}

// The region as shared memory, copied there when it lives on the heap.
std::shared_ptr<RegionBytes> Shareable(const std::shared_ptr<RegionBytes>& region) {
  if (region == nullptr || region->fd() >= 0 || region->size() == 0) return region;
  return RegionBytes::Copy(region->ToVector(), true);
}

struct ReadMessage {
  std::u16string frame;
  std::u16string name;
  std::shared_ptr<RegionBytes> region;
  bool ok = false;
};
ReadMessage ParseMessage(PacketReader& r, int fd) {
  ReadMessage m;
  m.frame = r.Str();
  m.name = r.Str();
  const bool hasRegion = r.U8() != 0;
  const std::uint64_t size = r.U64();
  if (!r.ok) {
    if (fd >= 0) close(fd);
    return m;
  }
  if (hasRegion) {
    if (fd < 0 && size > 0) return m;
    m.region = fd >= 0 ? RegionBytes::Map(fd, size) : RegionBytes::Make(0, false);
    if (m.region == nullptr) return m;
  } else if (fd >= 0) {
    close(fd);
  }
  m.ok = true;
  return m;
}

// ---- browser process ----

struct Renderer {
  int browser = 0;
  pid_t pid = 0;
  int socket = -1;
  std::thread reader;
  std::mutex sendLock;
  std::mutex lock;
  std::condition_variable changed;
  // Under lock.
  bool ready = false;
  bool ended = false;
  bool quitSent = false;
  std::optional<int> exitCode;
  std::uint32_t nextCommand = 1;
  std::map<std::uint32_t, std::vector<std::uint8_t>> answers;

  bool Send(const std::vector<std::uint8_t>& bytes, int fd = -1) {
    std::lock_guard guard(sendLock);
    return SendPacket(socket, bytes, fd);
  }
};

struct Processes {
  std::mutex lock;
  std::map<int, std::shared_ptr<Renderer>> renderers;
  std::atomic<int> running{0};
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> sent{0};
};
Processes& P() {
  static Processes* p = new Processes;
  return *p;
}

std::shared_ptr<Renderer> Find(int browser) {
  std::lock_guard guard(P().lock);
  auto it = P().renderers.find(browser);
  return it != P().renderers.end() ? it->second : nullptr;
}

void ReadFromRenderer(const std::shared_ptr<Renderer>& r) {
  Inbox inbox;
  int fd = -1;
  while (ReceivePacket(r->socket, inbox, fd)) {
    PacketReader in{inbox.buffer.data(), inbox.size};
    const std::uint8_t type = in.U8();
    if (type == kMessage) {
      ReadMessage m = ParseMessage(in, fd);
      if (!m.ok) {
        hly::standin::ReportViolation("a renderer's message could not be read");
        continue;
      }
      if (m.region != nullptr && m.region->fd() >= 0) P().received.fetch_add(1);
      detail::PostFromRenderer(r->browser, std::move(m.name), std::move(m.region));
      continue;
    }
    if (fd >= 0) close(fd);
    std::lock_guard guard(r->lock);
    if (type == kReady) {
      r->ready = true;
    } else if (type == kReply) {
      const std::uint32_t id = in.U32();
      r->answers[id] = std::vector<std::uint8_t>(inbox.buffer.begin() + static_cast<std::ptrdiff_t>(in.at),
                                                 inbox.buffer.begin() + static_cast<std::ptrdiff_t>(inbox.size));
    }
    r->changed.notify_all();
  }
  if (fd >= 0) close(fd);
  // The renderer let go of its end: it has ended (or is about to).
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = waitpid(r->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  std::lock_guard guard(r->lock);
  if (reaped == r->pid) r->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r->ended = true;
  P().running.fetch_sub(1);
  r->changed.notify_all();
}

// Sends one command and waits for its answer; nullopt when the renderer ended first or stays silent.
std::optional<std::vector<std::uint8_t>> Ask(int browser, const PacketWriter& body) {
  std::shared_ptr<Renderer> r = Find(browser);
  if (r == nullptr) return std::nullopt;
  std::uint32_t id = 0;
  {
    std::lock_guard guard(r->lock);
    if (r->ended) return std::nullopt;
    id = r->nextCommand++;
  }
  PacketWriter w;
  w.U8(kCommand);
  w.U32(id);
  w.b.insert(w.b.end(), body.b.begin(), body.b.end());
  if (!r->Send(w.b)) return std::nullopt;
  std::unique_lock guard(r->lock);
  const bool answered = r->changed.wait_for(guard, kAnswerCeiling, [&] { return r->answers.count(id) > 0 || r->ended; });
  auto it = r->answers.find(id);
  if (it == r->answers.end()) {
    if (!answered) hly::standin::ReportViolation("renderer of browser " + std::to_string(browser) + " did not answer");
    return std::nullopt;
  }
  std::vector<std::uint8_t> out = std::move(it->second);
  r->answers.erase(it);
  return out;
}

void TellToEnd(Renderer& r) {
  {
    std::lock_guard guard(r.lock);
    if (r.quitSent || r.ended) return;
    r.quitSent = true;
  }
  r.Send({kQuit});
}

// ---- renderer sub-process ----

struct Child {
  std::once_flag parsed;
  int channel = -1;
  std::u16string processType;
  std::mutex sendLock;
};
Child& C() {
  static Child* c = new Child;
  return *c;
}

// The switches of this process's command line, as the runtime reads them.
void ParseCommandLine() {
  std::call_once(C().parsed, [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    int channel = -1;
    bool renderer = false;
    while (std::getline(in, arg, '\0')) {
      if (arg.rfind("--type=", 0) == 0) {
        C().processType = hly::Utf8ToUtf16(arg.substr(7));
        renderer = arg == "--type=renderer";
      } else if (arg.rfind("--hly-channel=", 0) == 0) {
        channel = std::atoi(arg.c_str() + 14);
      }
    }
    if (renderer && channel >= 0) C().channel = channel;
  });
}

void Reply(std::uint32_t id, const PacketWriter& body) {
  PacketWriter w;
  w.U8(kReply);
  w.U32(id);
  w.b.insert(w.b.end(), body.b.begin(), body.b.end());
  std::lock_guard guard(C().sendLock);
  SendPacket(C().channel, w.b);
}

renderer::Arg ReadArg(PacketReader& r) {
  renderer::Arg a;
  a.kind = static_cast<renderer::Arg::Kind>(r.U8());
  a.text = r.Str();
  a.number = r.F64();
  a.bytes = r.Blob();
  return a;
}

void RunCommand(PacketReader& in, const Child& child) {
  const std::uint32_t id = in.U32();
  const std::uint8_t op = in.U8();
  PacketWriter out;
  switch (op) {
    case kCreateContext: out.I32(renderer::CreateContext(in.Str())); break;
    case kReleaseContext: renderer::ReleaseContext(in.I32()); break;
    case kCallMember: {
      const int context = in.I32();
      const std::u16string path = in.Str();
      std::vector<renderer::Arg> args(in.U32());
      for (auto& a : args) a = ReadArg(in);
      const renderer::CallResult result = renderer::CallMember(context, path, args);
      out.Str(result.exception);
      out.Str(result.value);
      out.I32(result.promise);
      break;
    }
    case kPromiseState: out.Str(renderer::PromiseState(in.I32())); break;
    case kWarnings: out.Strs(renderer::Warnings(in.I32())); break;
    case kSetHitTestPage: {
      const int context = in.I32();
      const int left = in.I32(), top = in.I32(), right = in.I32(), bottom = in.I32();
      out.Str(renderer::SetHitTestPage(context, left, top, right, bottom));
      break;
    }
    case kSetup: {
      out.Str(child.processType);
      out.Strs(Switches());
      const std::vector<Scheme> schemes = CustomSchemes();
      out.U32(static_cast<std::uint32_t>(schemes.size()));
      for (const auto& s : schemes) {
        out.Str(s.name);
        out.I32(s.options);
      }
      out.U8(renderer::HasRenderProcessHandler() ? 1 : 0);
      break;
    }
    default: break;
  }
  Reply(id, out);
}

}  // namespace

namespace detail {

bool RegionsShared() { return RendererChannel() >= 0 || P().running.load() > 0; }

bool StartRenderer(int id) {
  const std::optional<Settings> settings = InitializedWith();
  if (!settings || settings->browserSubprocessPath.empty()) return false;
  const std::string program = hly::standin::win32::HostPath(settings->browserSubprocessPath);
  struct stat st{};
  if (program.empty() || stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
    return false;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // The renderer's end becomes its descriptor 3 (without close-on-exec, as dup2 leaves it).
  if (pair[1] == 3) {
    const int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, 4);
    close(pair[1]);
    pair[1] = moved;
  }
  std::vector<std::string> args = {program, "--type=renderer", "--hly-channel=3",
                                   "--hly-sandbox=" + hly::standin::win32::SandboxRoot(),
                                   "--hly-exe=" + hly::Utf16ToUtf8(settings->browserSubprocessPath)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);  // nothing else of the browser process
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (rc != 0) {
    close(pair[0]);
    hly::standin::ReportViolation("the renderer sub-process could not be started: " + std::string(std::strerror(rc)));
    return false;
  }
  // Born inside every job the browser process is in.
  hly::standin::win32::AdoptChildProcess(static_cast<DWORD>(pid));
  auto r = std::make_shared<Renderer>();
  r->browser = id;
  r->pid = pid;
  r->socket = pair[0];
  P().running.fetch_add(1);
  {
    std::lock_guard guard(P().lock);
    P().renderers[id] = r;  // browser ids are not reused until Reset, which forgets every renderer
  }
  r->reader = std::thread([r] { ReadFromRenderer(r); });
  return true;
}

bool ForwardToRenderer(int id, const std::u16string& name, const std::shared_ptr<RegionBytes>& region) {
  std::shared_ptr<Renderer> r = Find(id);
  if (r == nullptr) return false;
  {
    std::lock_guard guard(r->lock);
    if (r->ended || r->quitSent) return false;
  }
  const std::shared_ptr<RegionBytes> shared = Shareable(region);
  if (region != nullptr && shared == nullptr) return false;
  if (shared != nullptr && shared->fd() >= 0) P().sent.fetch_add(1);
  return r->Send(MessagePacket(u"main", name, shared), shared != nullptr ? shared->fd() : -1);
}

void EndRenderer(int id) {
  if (std::shared_ptr<Renderer> r = Find(id)) TellToEnd(*r);
}

void EndAllRenderers(bool forget) {
  std::map<int, std::shared_ptr<Renderer>> all;
  {
    std::lock_guard guard(P().lock);
    all = P().renderers;
    if (forget) P().renderers.clear();
  }
  for (auto& entry : all) TellToEnd(*entry.second);
  for (auto& entry : all) {
    Renderer& r = *entry.second;
    {
      std::unique_lock guard(r.lock);
      if (!r.changed.wait_for(guard, kAnswerCeiling, [&] { return r.ended; })) {
        hly::standin::ReportViolation("renderer of browser " + std::to_string(r.browser) + " did not end when told");
        kill(r.pid, SIGKILL);
      }
    }
    std::lock_guard guard(P().lock);  // one joiner at a time
    if (r.reader.joinable()) r.reader.join();
    if (r.socket >= 0) close(std::exchange(r.socket, -1));
  }
  if (forget) {
    P().received = 0;
    P().sent = 0;
  }
}

int RendererChannel() {
  ParseCommandLine();
  return C().channel;
}

void SendToBrowser(const std::u16string& frame, const std::u16string& name, const std::shared_ptr<RegionBytes>& region) {
  const std::shared_ptr<RegionBytes> shared = Shareable(region);
  std::lock_guard guard(C().sendLock);
  SendPacket(C().channel, MessagePacket(frame, name, shared), shared != nullptr ? shared->fd() : -1);
}

int RunRenderer(int channel, cef_app_t*) {
  renderer::SetRendererMode(true);
  {
    std::lock_guard guard(C().sendLock);
    SendPacket(channel, {kReady});
  }
  Inbox inbox;
  int fd = -1;
  while (ReceivePacket(channel, inbox, fd)) {
    PacketReader in{inbox.buffer.data(), inbox.size};
    const std::uint8_t type = in.U8();
    if (type == kMessage) {
      ReadMessage m = ParseMessage(in, fd);
      if (!m.ok) continue;
      if (m.region != nullptr) {
        renderer::DeliverRegion(m.frame, m.name, std::move(m.region));
      } else {
        renderer::DeliverToRenderer(m.frame, m.name, std::nullopt);
      }
      continue;
    }
    if (fd >= 0) close(fd);
    if (type == kQuit) break;
    if (type == kCommand) RunCommand(in, C());
  }
  if (fd >= 0) close(fd);
  renderer::ResetRenderer();
  return 0;
}

}  // namespace detail

namespace renderer_process {

DWORD ProcessId(int browser) {
  std::shared_ptr<Renderer> r = Find(browser);
  return r != nullptr ? static_cast<DWORD>(r->pid) : 0;
}

bool WaitReady(int browser, std::chrono::milliseconds timeout) {
  std::shared_ptr<Renderer> r = Find(browser);
  if (r == nullptr) return false;
  std::unique_lock guard(r->lock);
  r->changed.wait_for(guard, timeout, [&] { return r->ready || r->ended; });
  return r->ready && !r->ended;
}

std::optional<int> ExitCode(int browser) {
  std::shared_ptr<Renderer> r = Find(browser);
  if (r == nullptr) return std::nullopt;
  std::lock_guard guard(r->lock);
  return r->exitCode;
}

bool WaitEnded(int browser, std::chrono::milliseconds timeout) {
  std::shared_ptr<Renderer> r = Find(browser);
  if (r == nullptr) return false;
  std::unique_lock guard(r->lock);
  return r->changed.wait_for(guard, timeout, [&] { return r->ended; });
}

std::optional<Setup> SetupOf(int browser) {
  PacketWriter w;
  w.U8(kSetup);
  auto answer = Ask(browser, w);
  if (!answer) return std::nullopt;
  PacketReader in{answer->data(), answer->size()};
  Setup s;
  s.processType = in.Str();
  s.switches = in.Strs();
  const std::uint32_t n = in.U32();
  for (std::uint32_t i = 0; i < n && in.ok; ++i) {
    Scheme scheme;
    scheme.name = in.Str();
    scheme.options = in.I32();
    s.schemes.push_back(std::move(scheme));
  }
  s.hasRenderProcessHandler = in.U8() != 0;
  if (!in.ok) return std::nullopt;
  return s;
}

int CreateContext(int browser, const std::u16string& frame) {
  PacketWriter w;
  w.U8(kCreateContext);
  w.Str(frame);
  auto answer = Ask(browser, w);
  if (!answer) return 0;
  PacketReader in{answer->data(), answer->size()};
  return in.I32();
}

void ReleaseContext(int browser, int context) {
  PacketWriter w;
  w.U8(kReleaseContext);
  w.I32(context);
  Ask(browser, w);
}

renderer::CallResult CallMember(int browser, int context, const std::u16string& path,
                                const std::vector<renderer::Arg>& args) {
  PacketWriter w;
  w.U8(kCallMember);
  w.I32(context);
  w.Str(path);
  w.U32(static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    w.U8(static_cast<std::uint8_t>(a.kind));
    w.Str(a.text);
    w.F64(a.number);
    w.Blob(a.bytes.data(), a.bytes.size());
  }
  renderer::CallResult result;
  auto answer = Ask(browser, w);
  if (!answer) {
    result.exception = u"no renderer";
    return result;
  }
  PacketReader in{answer->data(), answer->size()};
  result.exception = in.Str();
  result.value = in.Str();
  result.promise = in.I32();
  return result;
}

std::u16string PromiseState(int browser, int promise) {
  PacketWriter w;
  w.U8(kPromiseState);
  w.I32(promise);
  auto answer = Ask(browser, w);
  if (!answer) return u"<no renderer>";
  PacketReader in{answer->data(), answer->size()};
  return in.Str();
}

std::vector<std::u16string> Warnings(int browser, int context) {
  PacketWriter w;
  w.U8(kWarnings);
  w.I32(context);
  auto answer = Ask(browser, w);
  if (!answer) return {};
  PacketReader in{answer->data(), answer->size()};
  return in.Strs();
}

std::u16string SetHitTestPage(int browser, int context, int left, int top, int right, int bottom) {
  PacketWriter w;
  w.U8(kSetHitTestPage);
  for (int v : {context, left, top, right, bottom}) w.I32(v);
  auto answer = Ask(browser, w);
  if (!answer) return u"no renderer";
  PacketReader in{answer->data(), answer->size()};
  return in.Str();
}

std::size_t SharedRegionsReceived() { return P().received.load(); }
std::size_t SharedRegionsSent() { return P().sent.load(); }

}  // namespace renderer_process

}  // namespace hly::standin::cef
