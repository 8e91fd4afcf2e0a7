// Process-wide notifications: the process is exiting (with the exit code the program set), an
// exception escaped everything and the process is terminating, and a failure of asynchronous work
// that nobody observed. Subscriptions are RAII handles; callbacks may run on any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>

namespace Halyard::Core::Hosting {

// The folder of the running program (where logs/ and config.json live); the working directory when
// the executable's path cannot be read.
std::filesystem::path programDirectory();

class ProcessHooks {
 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class ProcessHooks;
    explicit Subscription(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
  };

  // The code the process ends with when main returns it or exitProcess() is called.
  static void setExitCode(int code) noexcept;
  static int exitCode() noexcept;
  // Sets the exit code and ends the process through std::exit, so exit hooks run.
  [[noreturn]] static void exitProcess(int code);

  // Runs once when the process exits normally (main returned or std::exit), with exitCode().
  static Subscription onProcessExit(std::function<void(int exitCode)> callback);
  // Runs when std::terminate is reached; the argument is the exception in flight, if any. The
  // previous terminate handler runs afterwards.
  static Subscription onUnhandledException(std::function<void(std::exception_ptr)> callback);
  // Runs when some component reports a failure that nobody observed.
  static Subscription onUnobservedFailure(std::function<void(std::exception_ptr)> callback);
  static void reportUnobservedFailure(std::exception_ptr failure);

  // Runs the exit hooks now (once per process); what the atexit handler calls.
  static void runProcessExit();
};

}  // namespace Halyard::Core::Hosting
