// Watching POSIX signals without taking them over. A registration's handler runs on one dispatch
// thread (never inside the signal handler); once every handler of a delivery has run, the signal
// gets its default action unless a handler set `cancel`. Dropping the last registration of a
// signal restores the disposition it had before.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace Halyard::Core::Hosting {

struct PosixSignalContext {
  int signal = 0;
  bool cancel = false;  // true: skip the default action (terminate, dump core)
};

class PosixSignalRegistration {
 public:
  using Handler = std::function<void(PosixSignalContext&)>;

  // SIGINT, SIGTERM, SIGQUIT, SIGHUP and the other catchable signals; SIGKILL, SIGSTOP and numbers
  // outside the platform's range raise NotSupportedException.
  static std::unique_ptr<PosixSignalRegistration> create(int signal, Handler handler);

  // Unregisters; waits for the handler when it is running on the dispatch thread (unless called
  // from that handler).
  ~PosixSignalRegistration();
  PosixSignalRegistration(const PosixSignalRegistration&) = delete;
  PosixSignalRegistration& operator=(const PosixSignalRegistration&) = delete;

  int signal() const noexcept { return signal_; }

  struct Entry;

 private:
  PosixSignalRegistration(int signal, std::shared_ptr<Entry> entry) : signal_(signal), entry_(std::move(entry)) {}
  int signal_;
  std::shared_ptr<Entry> entry_;
};

// "SIGINT", "SIGTERM", "SIGQUIT", "SIGHUP", ...; "SIG<n>" for others.
std::string_view signalName(int signal) noexcept;

}  // namespace Halyard::Core::Hosting
