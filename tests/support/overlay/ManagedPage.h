// The managed client's side of one browser in the browser runtime's C structures, for tests that
// drive the overlay through its native binding.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/capi/cef_browser_capi.h"
#include "include/capi/cef_client_capi.h"
#include "include/capi/cef_life_span_handler_capi.h"
#include "include/capi/cef_render_handler_capi.h"

namespace hly::test {

// The managed client's side of one browser, in the runtime's C structures: its client hands the
// runtime the overlay's render handler and its own life-span handler, whose close confirmation goes
// on to the binding's detach as the managed client does; page messages reach its own callback.
struct ManagedPage {
  // Without a render handler the page paints nowhere the overlay sees.
  ManagedPage(cef_render_handler_t* renderHandler, std::function<void()> onClosed);
  ~ManagedPage();
  ManagedPage(const ManagedPage&) = delete;
  ManagedPage& operator=(const ManagedPage&) = delete;

  // Creates the browser; the caller's reference (null when the runtime refused).
  cef_browser_t* CreateBrowser();
  std::vector<std::u16string> Received();
  // Every message received, with its region's bytes (none for a plain message).
  struct Message {
    std::u16string name;
    std::optional<std::vector<std::uint8_t>> region;
  };
  std::vector<Message> ReceivedMessages();
  // While set, a "halyard.page" request (request id not 0) is answered at once with a "halyard.host"
  // message of kind Text carrying this text, the request's id and its name, as the managed client
  // answers requests.
  void AnswerRequestsWith(std::optional<std::string> text);
  // A "halyard.host" message to the page from the browser's main frame; false when it could not be
  // built or the browser has no frame.
  static bool SendToPage(cef_browser_t* browser, std::uint64_t requestId, std::uint32_t kind, const std::string& name,
                         const std::string& payload);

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
  std::vector<Message> messages;
  std::optional<std::string> answer;
};

}  // namespace hly::test
