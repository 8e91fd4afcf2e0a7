#include "client/controls/HudControl.h"

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

// An 8-byte head, then the list {first, last, end of storage} of 56-byte elements it owns.
struct HudMessageRecord {
  std::uint64_t Head;
  std::uint8_t* First;
  std::uint8_t* Last;
  std::uint8_t* End;
};
static_assert(sizeof(HudMessageRecord) == 32);
constexpr std::size_t kElementSize = 56;

const Game::GameFn<void(HudMessageRecord*, const char*, const char*, const char*)> kBuildMessage{Offsets::BuildHudMessage};
const Game::GameFn<void(HudMessageRecord*, std::uint64_t, bool, float)> kQueueMessage{Offsets::HudMessageQueue};
const Game::GameFn<void(void*)> kDestroyElement{Offsets::DestroyHudMessageElement};
const Game::GameFn<void(void*, std::uint64_t)> kHudFree{Offsets::GameFree};

}  // namespace

void HudControl::QueueMessage(const char* text, std::int32_t position, float seconds) const {
  gate_.Enqueue([copy = std::string(text == nullptr ? "" : text), position, seconds] { KsrShow(copy, position, seconds); });
}

void HudControl::QueueMessage(const hly::WString& text, HudPosition position, float seconds) {
  QueueMessage(hly::U8(text).c_str(), static_cast<std::int32_t>(position), seconds);
}

void HudControl::GetNativeBinding(NativeBinding& out) {
  out.Context = this;
  out.QueueMessage = [](void* context, const char* text, std::int32_t position, float seconds) noexcept {
    try {
      static_cast<HudControl*>(context)->QueueMessage(text, position, seconds);
    } catch (...) {
      // Out of memory for the copy: the message is dropped rather than unwinding into managed code.
    }
  };
}

void HudControl::KsrShow(const std::string& text, std::int32_t position, float seconds) {
  // "##": the localization hook shows the text as it stands instead of looking it up as a key.
  const std::string shown = "##" + text;
  HudMessageRecord record{};
  kBuildMessage(&record, shown.c_str(), "", "");
  kQueueMessage(&record, 0, position == Center, seconds);
  for (std::uint8_t* element = record.First; element != nullptr && element < record.Last; element += kElementSize) {
    kDestroyElement(element);
  }
  if (record.First != nullptr) kHudFree(record.First, static_cast<std::uint64_t>(record.End - record.First));
}

}  // namespace Keel::Control
