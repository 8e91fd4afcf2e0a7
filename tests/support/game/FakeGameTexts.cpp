/*
 * Answers text lookups from a table of keys that tests fill, and counts what becomes of the texts
 * handed out. Install empties the shared state and places two functions in the image; calls to
 * them work on the same State that Set, Clear and the getters reach under its lock. A found key
 * yields a data object and a controller inside one entry, and the controller's first table
 * function lowers the held count. Clear frees the entries, so no text may still be in use by then.
 */
#include "tests/support/game/FakeGameTexts.h"

#include <Unreal/Core/HAL/UnrealMemory.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "hly/platform.h"

namespace hly::test {

namespace {

struct EngineString {
  char16_t* data;
  std::int32_t count;
  std::int32_t capacity;
};
struct TextData {
  const void* const* table;
  EngineString display;
  std::u16string chars;
};
struct Controller {
  const void* const* table;
  std::int32_t shared;
  std::int32_t weak;
};
struct Entry {
  TextData data;
  Controller controller;
};

struct State {
  std::mutex lock;
  std::map<std::string, std::u16string> texts;
  std::vector<std::u16string> asked;
  int reserved = 0;
  int held = 0;
  std::deque<std::unique_ptr<Entry>> entries;
};
State& S() {
  static State state;
  return state;
}

void GAME_CALL Reserve(EngineString* s, std::int32_t count, std::int32_t) {
  {
    std::lock_guard lock(S().lock);
    ++S().reserved;
  }
  // The count is in UTF-16 units, so a count of 5 asks the engine's allocator for 10 bytes.
  s->data = static_cast<char16_t*>(RC::Unreal::FMemory::Malloc(static_cast<std::size_t>(count) * 2));
  s->capacity = count;
}
const EngineString* GAME_CALL DisplayString(TextData* self) { return &self->display; }
void GAME_CALL DestroyObject(Controller*) {
  std::lock_guard lock(S().lock);
  --S().held;
}
// Frees nothing, because the controller is part of an Entry that State owns until Clear.
void* GAME_CALL DeleteController(Controller* self, std::uint32_t) { return self; }
const void* const kDataTable[] = {nullptr, nullptr, reinterpret_cast<const void*>(&DisplayString)};
const void* const kControllerTable[] = {reinterpret_cast<const void*>(&DestroyObject),
                                        reinterpret_cast<const void*>(&DeleteController)};

void* GAME_CALL TextFromKey(void* out, const EngineString* key, void*, void*) {
  auto* text = static_cast<void**>(out);
  text[0] = text[1] = nullptr;
  // The count includes the terminator: 4 gives a key of three characters, and 0 gives an empty
  // key.
  const std::u16string asked(key->data, static_cast<std::size_t>(key->count > 0 ? key->count - 1 : 0));
  std::lock_guard lock(S().lock);
  S().asked.push_back(asked);
  std::string narrow;
  for (char16_t c : asked) narrow += static_cast<char>(c);
  const auto found = S().texts.find(narrow);
  if (found == S().texts.end()) return out;
  // Each entry gets its own heap block because callers keep pointers into it, and the display
  // pointer may lead into the string object itself.
  auto& entry = *S().entries.emplace_back(std::make_unique<Entry>());
  entry.data.table = kDataTable;
  entry.data.chars = found->second;
  entry.data.display = {entry.data.chars.data(), static_cast<std::int32_t>(entry.data.chars.size() + 1), 0};
  if (entry.data.chars.empty()) entry.data.display = {nullptr, 0, 0};
  entry.controller = {kControllerTable, 1, 1};
  ++S().held;
  text[0] = &entry.data;
  text[1] = &entry.controller;
  return out;
}

}  // namespace

void FakeGameTexts::Install(GameImageBuilder& image) {
  Clear();
  image.Function(kReserve, reinterpret_cast<const void*>(&Reserve));
  image.Function(kTextFromKey, reinterpret_cast<const void*>(&TextFromKey));
}

void FakeGameTexts::Set(const std::string& key, const std::u16string& text) {
  std::lock_guard lock(S().lock);
  S().texts[key] = text;
}

void FakeGameTexts::Clear() {
  std::lock_guard lock(S().lock);
  S().texts.clear();
  S().asked.clear();
  S().reserved = 0;
  S().held = 0;
  S().entries.clear();
}

std::vector<std::u16string> FakeGameTexts::Asked() {
  std::lock_guard lock(S().lock);
  return S().asked;
}
int FakeGameTexts::Reserved() {
  std::lock_guard lock(S().lock);
  return S().reserved;
}
int FakeGameTexts::Held() {
  std::lock_guard lock(S().lock);
  return S().held;
}

}  // namespace hly::test
