// Snippets that test the snippet runtime itself.
#include <cstdint>
#include <stop_token>

#include "client/core/snippets/SnippetRegistry.h"

namespace Keel::SnippetRuntime {
namespace {

std::int32_t Add(std::int32_t a, std::int32_t b, std::stop_token) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

hly::WString Echo(hly::WString text, std::stop_token) { return text; }

std::int32_t Mul(std::int32_t a, std::int32_t b, std::stop_token) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

SnippetTask<std::int32_t> AddSlow(std::int32_t a, std::int32_t b, std::stop_token stop) {
  for (int i = 0; i < 3; ++i) co_await NextTick(stop);
  co_return Add(a, b, stop);
}

SnippetTask<std::int32_t> Spin(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) co_return 0;
    co_await NextTick(stop);
  }
}

// The first two tests register on their own; the rest as the test group, in this order.
const SnippetRegistration addRegistration("add", &Add);
const SnippetRegistration echoRegistration("echo", &Echo);
const SnippetRegistration mulRegistration("mul", &Mul);
const SnippetRegistration addSlowRegistration("add_slow", &AddSlow);
const SnippetRegistration spinRegistration("spin", &Spin);

}  // namespace
}  // namespace Keel::SnippetRuntime
