/*
 * Brings POSIX signals from the asynchronous signal handler onto an ordinary detached thread. The
 * signal handler writes the signal's number to a pipe as one byte; the dispatcher reads it, runs
 * the registered handlers on one shared context and, if that is left uncancelled, applies what the
 * signal would otherwise have done. Registrations and dispatcher share one process-wide state
 * under a mutex, while a second mutex in each entry lets a destructor wait for a running handler.
 * The pipe and the thread must exist before a disposition is changed, so create() sets them up
 * first.
 */
#include "server/core/host/posix_signal_registration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/errors.hpp"

namespace Halyard::Core::Hosting {

// Held jointly by the registration and by the dispatcher's copy of the list, so it survives a
// registration dropped in mid-delivery; `removed` then keeps the handler from being called.
struct PosixSignalRegistration::Entry {
  PosixSignalRegistration::Handler handler;
  std::mutex running;  // held while the handler runs
  bool removed = false;
};

namespace {

struct SignalState {
  std::mutex mutex;
  std::map<int, std::vector<std::shared_ptr<PosixSignalRegistration::Entry>>> handlers;
  std::map<int, struct sigaction> previous;
  int pipeRead = -1;
  int pipeWrite = -1;
  std::thread::id dispatchThread;
};

SignalState& state() {
  static SignalState* s = new SignalState();  // outlives static destruction: the dispatcher may still run
  return *s;
}

volatile int gPipeWrite = -1;

// Runs in signal context, where few functions may be called: write() is one of them, locking and
// allocating are not. errno is put back because the interrupted code may be about to read it.
extern "C" void onSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (gPipeWrite >= 0) {
    [[maybe_unused]] const auto n = ::write(gPipeWrite, &byte, 1);
  }
  errno = saved;
}

void dispatchLoop() {
  SignalState& s = state();
  for (;;) {
    unsigned char byte = 0;
    const auto n = ::read(s.pipeRead, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int signal = byte;
    // A copy, so that the state's mutex is free while the handlers run and they can create or drop
    // registrations themselves.
    std::vector<std::shared_ptr<PosixSignalRegistration::Entry>> entries;
    {
      std::lock_guard lock(s.mutex);
      const auto it = s.handlers.find(signal);
      if (it != s.handlers.end()) entries = it->second;
    }
    PosixSignalContext context{signal, false};
    for (const auto& entry : entries) {
      std::lock_guard running(entry->running);
      if (entry->removed) continue;
      try {
        entry->handler(context);
      } catch (...) {
        // A failing handler must not take the dispatcher down; the others still run.
      }
    }
    if (!context.cancel) {
      // Held from the restore to the re-arm, so that neither create() nor a destructor changes the
      // disposition in between.
      std::lock_guard lock(s.mutex);
      // Nobody claimed the signal: let it do what it would have done without us.
      struct sigaction restore = {};
      const auto prev = s.previous.find(signal);
      // A handler installed with SA_SIGINFO takes three arguments and cannot be called through
      // sa_handler.
      if (prev != s.previous.end() && prev->second.sa_handler != SIG_IGN && prev->second.sa_handler != SIG_DFL &&
          !(prev->second.sa_flags & SA_SIGINFO)) {
        prev->second.sa_handler(signal);
        continue;
      }
      if (prev != s.previous.end() && prev->second.sa_handler == SIG_IGN) continue;
      restore.sa_handler = SIG_DFL;
      sigemptyset(&restore.sa_mask);
      ::sigaction(signal, &restore, nullptr);
      ::raise(signal);
      // Still alive (a signal whose default is to be ignored): watch it again.
      struct sigaction again = {};
      again.sa_handler = onSignal;
      sigemptyset(&again.sa_mask);
      again.sa_flags = SA_RESTART;
      ::sigaction(signal, &again, nullptr);
    }
  }
}

// Called with the state's mutex held; a pipeRead of 0 or more marks the dispatcher as set up. The
// descriptors are stored before the thread starts because dispatchLoop() reads pipeRead without
// the lock.
void ensureDispatcher(SignalState& s) {
  if (s.pipeRead >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IOException(std::string("Cannot watch signals: ") + std::strerror(errno));
  // The write end never blocks the signal handler; a full pipe drops repeated deliveries.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  s.pipeRead = fds[0];
  s.pipeWrite = fds[1];
  gPipeWrite = fds[1];
  std::thread dispatcher(dispatchLoop);
  // Taken before detach(), after which get_id() no longer identifies the thread.
  s.dispatchThread = dispatcher.get_id();
  dispatcher.detach();
}

}  // namespace

std::string_view signalName(int signal) noexcept {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGQUIT: return "SIGQUIT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGWINCH: return "SIGWINCH";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    default: return "SIG?";
  }
}

std::unique_ptr<PosixSignalRegistration> PosixSignalRegistration::create(int signal, Handler handler) {
  if (!handler) throw ArgumentNullException("handler");
  // The number travels through the pipe as a single byte, hence the limit of 256.
  if (signal <= 0 || signal >= 256 || signal >= NSIG || signal == SIGKILL || signal == SIGSTOP) {
    throw NotSupportedException("Signal " + std::to_string(signal) + " cannot be watched on this platform.");
  }
  SignalState& s = state();
  std::lock_guard lock(s.mutex);
  ensureDispatcher(s);
  auto& list = s.handlers[signal];
  // Later registrations leave the disposition alone: another sigaction() would report onSignal
  // itself as the previous one.
  if (list.empty()) {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous = {};
    // A signal that arrives right after this call waits in the dispatcher for the mutex held here,
    // so it finds the entry added below.
    if (::sigaction(signal, &action, &previous) != 0) {
      s.handlers.erase(signal);
      throw NotSupportedException("Signal " + std::to_string(signal) + " cannot be watched on this platform.");
    }
    s.previous[signal] = previous;
  }
  auto entry = std::make_shared<Entry>();
  entry->handler = std::move(handler);
  list.push_back(entry);
  return std::unique_ptr<PosixSignalRegistration>(new PosixSignalRegistration(signal, std::move(entry)));
}

PosixSignalRegistration::~PosixSignalRegistration() {
  SignalState& s = state();
  {
    std::lock_guard lock(s.mutex);
    auto& list = s.handlers[signal_];
    std::erase(list, entry_);
    if (list.empty()) {
      s.handlers.erase(signal_);
      const auto prev = s.previous.find(signal_);
      if (prev != s.previous.end()) {
        ::sigaction(signal_, &prev->second, nullptr);
        s.previous.erase(prev);
      }
    }
  }
  // On the dispatch thread the handler being run may be this one, whose `running` is already
  // locked, so waiting would block the thread on itself. Other threads wait after the state's
  // mutex is released, since the handler may need it to finish.
  if (std::this_thread::get_id() != s.dispatchThread) {
    std::lock_guard running(entry_->running);  // waits for a handler in progress
    entry_->removed = true;
  } else {
    entry_->removed = true;
  }
}

}  // namespace Halyard::Core::Hosting
