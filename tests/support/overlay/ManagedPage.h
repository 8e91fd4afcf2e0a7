// The managed client's side of one browser in the browser runtime's C structures, for tests that
// drive the overlay through its native binding.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/capi/cef_browser_capi.h"

namespace hly::test {

// The managed client's side of one browser, in the runtime's C structures: its client hands the
// runtime the overlay's render handler and its own life-span handler, whose close confirmation goes
// on to the binding's detach as the managed client does; page messages reach its own callback.
struct ManagedPage {
  ManagedPage(cef_render_handler_t* renderHandler, std::function<void()> onClosed);
  ~ManagedPage();
  ManagedPage(const ManagedPage&) = delete;
  ManagedPage& operator=(const ManagedPage&) = delete;

  // Creates the browser; the caller's reference (null when the runtime refused).
  cef_browser_t* CreateBrowser();
  std::vector<std::u16string> Received();

  // The structures handed to the runtime, with the way back to the page.
  struct Handlers {
    cef_client_t client;
    cef_life_span_handler_t lifeSpan;
    ManagedPage* page;
  };
  Handlers handlers{};
  cef_client_t* Client() { return &handlers.client; }
  cef_render_handler_t* render = nullptr;
  std::function<void()> closed;
  std::mutex lock;
  std::vector<std::u16string> received;
};

}  // namespace hly::test
