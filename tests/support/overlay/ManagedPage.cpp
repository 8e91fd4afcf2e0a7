#include "tests/support/overlay/ManagedPage.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace hly::test {

namespace {

// The page owns these structures; the runtime's references to them are not counted here.
void NoRef(cef_base_ref_counted_t*) {}
int NoRelease(cef_base_ref_counted_t*) { return 0; }
int One(cef_base_ref_counted_t*) { return 1; }

template <typename C>
void Uncounted(C& c) {
  c.base.size = sizeof(C);
  c.base.add_ref = &NoRef;
  c.base.release = &NoRelease;
  c.base.has_one_ref = &One;
  c.base.has_at_least_one_ref = &One;
}

ManagedPage* PageOf(cef_client_t* client) { return reinterpret_cast<ManagedPage::Handlers*>(client)->page; }

}  // namespace

ManagedPage::ManagedPage(cef_render_handler_t* renderHandler, std::function<void()> onClosed)
    : render(renderHandler), closed(std::move(onClosed)) {
  static_assert(std::is_standard_layout_v<Handlers> && offsetof(Handlers, client) == 0);
  handlers.page = this;
  cef_client_t& client = handlers.client;
  Uncounted(client);
  Uncounted(handlers.lifeSpan);
  client.get_render_handler = [](cef_client_t* self) {
    cef_render_handler_t* r = PageOf(self)->render;
    r->base.add_ref(&r->base);
    return r;
  };
  client.get_life_span_handler = [](cef_client_t* self) { return &PageOf(self)->handlers.lifeSpan; };
  client.on_process_message_received = [](cef_client_t* self, cef_browser_t* browser, cef_frame_t* frame,
                                          cef_process_id_t, cef_process_message_t* message) -> int {
    cef_string_userfree_t name = message->get_name(message);
    {
      std::lock_guard guard(PageOf(self)->lock);
      PageOf(self)->received.emplace_back(name->str, name->length);
    }
    cef_string_userfree_utf16_free(name);
    if (browser != nullptr) browser->base.release(&browser->base);
    if (frame != nullptr) frame->base.release(&frame->base);
    message->base.release(&message->base);
    return 1;
  };
  handlers.lifeSpan.on_before_close = [](cef_life_span_handler_t* self, cef_browser_t* browser) {
    ManagedPage* page = reinterpret_cast<Handlers*>(reinterpret_cast<std::uint8_t*>(self) - offsetof(Handlers, lifeSpan))->page;
    if (page->closed) page->closed();
    browser->base.release(&browser->base);
  };
}

ManagedPage::~ManagedPage() {
  if (render != nullptr) render->base.release(&render->base);
}

cef_browser_t* ManagedPage::CreateBrowser() {
  cef_window_info_t window{1, 1, nullptr};
  return cef_browser_host_create_browser_sync(&window, &handlers.client, nullptr, nullptr, nullptr, nullptr);
}

std::vector<std::u16string> ManagedPage::Received() {
  std::lock_guard guard(lock);
  return received;
}

}  // namespace hly::test
