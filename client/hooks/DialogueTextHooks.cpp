#include "client/engine/game/GameOffsets.h"
#include "client/hooks/DialogueTextHooks.h"

#include <Unreal/FString.hpp>

#include <atomic>
#include <cstring>

#include "client/core/Log.h"
#include "client/engine/detours/LocalizationBypass.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/KsrForms.h"

namespace Keel::Hooks {

namespace {

constexpr std::uint64_t kDialogueResponses = Game::Offsets::BuildDialogueResponses;
constexpr std::uint64_t kRunResultScript = Game::Offsets::RunResultScript;
constexpr std::uint64_t kTextLookup = Game::Offsets::LocalizedTextLookup;
constexpr std::uint64_t kTextFromString = Game::Offsets::TextFromString;

// The live instances the game's calls reach (one of each, owned by the root).
std::atomic<DialogueResponseHook*> g_responses{nullptr};
std::atomic<TopicSaidHook*> g_topics{nullptr};
std::atomic<LocalizationBypassDetour*> g_bypass{nullptr};
SingleDetour* g_responseDetour = nullptr;
SingleDetour* g_topicDetour = nullptr;
SingleDetour* g_bypassDetour = nullptr;

}  // namespace

DialogueResponseHook::DialogueResponseHook(Control::Contract::DialogueControl& dialogue)
    : dialogue_(dialogue),
      detour_("[DialogueResponseHook]", kDialogueResponses, reinterpret_cast<std::uintptr_t>(&Detour),
              {"[DialogueResponseHook] Game base not initialized.", "[DialogueResponseHook] Hooked at 0x{:X}, trampoline=0x{:X}.",
               "[DialogueResponseHook] Failed to hook at 0x{:X}.", true}) {
  g_responseDetour = &detour_;
  g_responses.store(this);
}
DialogueResponseHook::~DialogueResponseHook() {
  g_responses.store(nullptr);
  detour_.Uninstall();
}

std::uint64_t GAME_CALL DialogueResponseHook::Detour(void* topic, void* responseList) {
  Core::CallGuard::Scope scope(g_responseDetour->guard);
  try {
    DialogueResponseHook* self = g_responses.load();
    if (self != nullptr && topic != nullptr && self->dialogue_.BuildResponses(responseList, Game::FormIdOf(topic))) return 1;
  } catch (...) {
    // The game's own responses then.
  }
  using Fn = std::uint64_t(GAME_CALL*)(void*, void*);
  auto trampoline = reinterpret_cast<Fn>(g_responseDetour->Trampoline());
  return trampoline != nullptr ? trampoline(topic, responseList) : 0;
}

TopicSaidHook::TopicSaidHook(Control::Contract::DialogueControl& dialogue)
    : dialogue_(dialogue),
      detour_("[TopicSaidHook]", kRunResultScript, reinterpret_cast<std::uintptr_t>(&Detour),
              {"[TopicSaidHook] Game base not initialized.", "[TopicSaidHook] Hooked RunResultScript at 0x{:X}.",
               "[TopicSaidHook] Failed to hook RunResultScript at 0x{:X}.", false}) {
  g_topicDetour = &detour_;
  g_topics.store(this);
}
TopicSaidHook::~TopicSaidHook() {
  g_topics.store(nullptr);
  detour_.Uninstall();
}

void GAME_CALL TopicSaidHook::Detour(void* response, void* speaker, void* a, void* b) {
  Core::CallGuard::Scope scope(g_topicDetour->guard);
  using Fn = void(GAME_CALL*)(void*, void*, void*, void*);
  if (auto trampoline = reinterpret_cast<Fn>(g_topicDetour->Trampoline())) trampoline(response, speaker, a, b);
  try {
    TopicSaidHook* self = g_topics.load();
    if (self != nullptr && response != nullptr) {
      self->dialogue_.OnTopicSaid(Game::FormIdOf(response), speaker != nullptr ? Game::FormIdOf(speaker) : 0);
    }
  } catch (...) {
  }
}

LocalizationBypassDetour::LocalizationBypassDetour()
    : detour_("[LocalizationBypassHook]", kTextLookup, reinterpret_cast<std::uintptr_t>(&Detour),
              {"[LocalizationBypassHook] Game base not initialized.",
               "[LocalizationBypassHook] Hooked at 0x{:X}, trampoline=0x{:X}.",
               "[LocalizationBypassHook] Failed to hook at 0x{:X}.", true}) {
  g_bypassDetour = &detour_;
  g_bypass.store(this);
}
LocalizationBypassDetour::~LocalizationBypassDetour() {
  g_bypass.store(nullptr);
  detour_.Uninstall();
}

void* GAME_CALL LocalizationBypassDetour::Detour(void* output, void* text, void* a, void* b) {
  Core::CallGuard::Scope scope(g_bypassDetour->guard);
  const auto* string = static_cast<const RC::Unreal::FString*>(text);
  if (string != nullptr) {
    const auto& chars = string->GetCharTArray();
    if (LocalizationBypassHook::IsBypassText(chars.GetData(), chars.Num())) {
      try {
        const hly::WString shown = LocalizationBypassHook::Decode(hly::WStringView(chars.GetData() + 2));
        const RC::Unreal::FString literal(shown.c_str());
        using FromStringFn = void*(GAME_CALL*)(void* output, const RC::Unreal::FString* string);
        reinterpret_cast<FromStringFn>(Core::g_GameBase + kTextFromString)(output, &literal);
        return output;
      } catch (...) {
        // The game's lookup then.
      }
    }
  }
  using Fn = void*(GAME_CALL*)(void*, void*, void*, void*);
  auto trampoline = reinterpret_cast<Fn>(g_bypassDetour->Trampoline());
  return trampoline != nullptr ? trampoline(output, text, a, b) : output;
}

}  // namespace Keel::Hooks
