/*
 * Plays the client of one browser through hand-filled CEF structures whose callbacks find their
 * way back to the owning page. The constructor fills the structures, CreateBrowser hands them to
 * the runtime, and from then on messages and the close notice arrive through the callbacks.
 * Received messages and the programmed answer are shared with the test's threads under one lock,
 * which is not held while a reply is sent. Replies and messages the test sends itself are built by
 * the same function, so both have the same region layout. The page must outlive its browser,
 * because the callbacks hold only a plain pointer to it.
 */
#include "tests/support/overlay/ManagedPage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "include/capi/cef_process_message_capi.h"
#include "include/capi/cef_shared_process_message_builder_capi.h"

namespace hly::test {

namespace {

// The page owns these structures; the runtime's references to them are not counted here.
void NoRef(cef_base_ref_counted_t*) {}
// In CEF a non-zero answer from release means the object was freed; 0 is right here because the
// page keeps the structure whatever the runtime releases.
int NoRelease(cef_base_ref_counted_t*) { return 0; }
int One(cef_base_ref_counted_t*) { return 1; }

// Expects a zeroed structure: callbacks that are not set afterwards stay null, which CEF takes as
// not implemented.
template <typename C>
void Uncounted(C& c) {
  // CEF expects the size of the whole structure here, not that of its base part.
  c.base.size = sizeof(C);
  c.base.add_ref = &NoRef;
  c.base.release = &NoRelease;
  c.base.has_one_ref = &One;
  c.base.has_at_least_one_ref = &One;
}

// The cast works only while the client is the first member of Handlers; the constructor asserts
// this at compile time.
ManagedPage* PageOf(cef_client_t* client) { return reinterpret_cast<ManagedPage::Handlers*>(client)->page; }

// A "halyard.host" region: request id, kind, name length, name, padding to 8, payload.
cef_process_message_t* BuildHostMessage(std::uint64_t requestId, std::uint32_t kind, const std::string& name,
                                        const std::string& payload) {
  // Rounds the name up to a multiple of 8 after the 16 fixed bytes: a 5-byte name takes 8, so the
  // payload starts at 24; a 9-byte name takes 16, so it starts at 32.
  const std::size_t header = 16 + (name.size() + 7) / 8 * 8;
  const std::u16string messageName = u"halyard.host";
  // The text is borrowed from messageName: the null destructor tells CEF not to free it, and
  // messageName outlives the call.
  const cef_string_t text{const_cast<char16*>(reinterpret_cast<const char16*>(messageName.c_str())), messageName.size(),
                          nullptr};
  cef_shared_process_message_builder_t* builder = cef_shared_process_message_builder_create(&text, header + payload.size());
  if (builder == nullptr) return nullptr;
  cef_process_message_t* message = nullptr;
  if (builder->is_valid(builder)) {
    auto* at = static_cast<std::uint8_t*>(builder->memory(builder));
    const auto nameLength = static_cast<std::uint32_t>(name.size());
    std::memcpy(at, &requestId, 8);
    std::memcpy(at + 8, &kind, 4);
    std::memcpy(at + 12, &nameLength, 4);
    std::memcpy(at + 16, name.data(), name.size());
    std::memcpy(at + header, payload.data(), payload.size());
    // Building invalidates the builder and the memory it gave out, so all bytes must be written
    // before this.
    message = builder->build(builder);
  }
  // Reached for a valid and an invalid builder alike, so its reference is given back either way.
  builder->base.release(&builder->base);
  return message;
}
}  // namespace

// Takes over the caller's reference to the render handler; the destructor releases it.
ManagedPage::ManagedPage(cef_render_handler_t* renderHandler, std::function<void()> onClosed)
    : render(renderHandler), closed(std::move(onClosed)) {
  static_assert(std::is_standard_layout_v<Handlers> && offsetof(Handlers, client) == 0);
  handlers.page = this;
  cef_client_t& client = handlers.client;
  Uncounted(client);
  Uncounted(handlers.lifeSpan);
  // A returned handler carries a reference for the runtime, so one is added for each call and the
  // page keeps its own.
  client.get_render_handler = [](cef_client_t* self) {
    cef_render_handler_t* r = PageOf(self)->render;
    if (r != nullptr) r->base.add_ref(&r->base);
    return r;
  };
  client.get_life_span_handler = [](cef_client_t* self) { return &PageOf(self)->handlers.lifeSpan; };
  // Browser, frame and message each arrive with a reference that this callback must release, so
  // every path runs to the releases at the end.
  client.on_process_message_received = [](cef_client_t* self, cef_browser_t* browser, cef_frame_t* frame,
                                          cef_process_id_t, cef_process_message_t* message) -> int {
    cef_string_userfree_t name = message->get_name(message);
    ManagedPage::Message got{std::u16string(name->str, name->length), std::nullopt};
    cef_string_userfree_utf16_free(name);
    // The bytes are copied because the region's memory may go once its reference is released.
    if (cef_shared_memory_region_t* region = message->get_shared_memory_region(message)) {
      const auto* at = static_cast<const std::uint8_t*>(region->memory(region));
      got.region.emplace(at, at + region->size(region));
      region->base.release(&region->base);
    }
    // The answer is copied out under the lock and used after it, so sending cannot deadlock with a
    // callback that takes the lock again.
    std::optional<std::string> answer;
    {
      std::lock_guard guard(PageOf(self)->lock);
      PageOf(self)->received.push_back(got.name);
      PageOf(self)->messages.push_back(got);
      answer = PageOf(self)->answer;
    }
    std::uint64_t requestId = 0;
    std::uint32_t nameLength = 0;
    // 16 bytes cover the id at 0, the kind at 8 and the name length at 12. If this test fails, the
    // id stays 0 and no reply follows.
    if (answer && got.name == u"halyard.page" && got.region && got.region->size() >= 16) {
      std::memcpy(&requestId, got.region->data(), 8);
      std::memcpy(&nameLength, got.region->data() + 12, 4);
    }
    // The length is capped at 64 before it is added, so the sum cannot wrap; a 10-byte name needs
    // a region of at least 26 bytes.
    if (requestId != 0 && nameLength >= 1 && nameLength <= 64 && 16 + nameLength <= got.region->size() && frame != nullptr) {
      const std::string requestName(reinterpret_cast<const char*>(got.region->data() + 16), nameLength);
      if (cef_process_message_t* reply = BuildHostMessage(requestId, 0, requestName, *answer)) {
        // Sending passes the reply's reference to the runtime, so it is not released here.
        frame->send_process_message(frame, PID_RENDERER, reply);
      }
    }
    if (browser != nullptr) browser->base.release(&browser->base);
    if (frame != nullptr) frame->base.release(&frame->base);
    message->base.release(&message->base);
    return 1;
  };
  // The life-span handler is not the first member, so its offset is subtracted to reach the
  // enclosing Handlers. The closed callback runs while the browser's reference is still held.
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

std::vector<ManagedPage::Message> ManagedPage::ReceivedMessages() {
  std::lock_guard guard(lock);
  return messages;
}

// Takes effect for messages that arrive later; an empty optional turns answering off.
void ManagedPage::AnswerRequestsWith(std::optional<std::string> text) {
  std::lock_guard guard(lock);
  answer = std::move(text);
}

// True means the message was built and handed to the frame, not that the page got it. The browser
// must not be null and its reference stays with the caller.
bool ManagedPage::SendToPage(cef_browser_t* browser, std::uint64_t requestId, std::uint32_t kind,
                             const std::string& name, const std::string& payload) {
  cef_frame_t* frame = browser->get_main_frame(browser);
  if (frame == nullptr) return false;
  cef_process_message_t* message = BuildHostMessage(requestId, kind, name, payload);
  if (message != nullptr) frame->send_process_message(frame, PID_RENDERER, message);
  frame->base.release(&frame->base);
  return message != nullptr;
}

}  // namespace hly::test
