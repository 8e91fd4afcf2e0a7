// The three hand-installed detours around dialogue and text: shared-world dialogue responses, spoken
// topics, and bypass-text names shown literally. Members of the composition root; installed on the
// first tick, removed when the root goes.
#pragma once

#include <cstdint>
#include <memory>

#include "client/core/CallGuard.h"
#include "client/controls/ControlContracts.h"

namespace PLH {
class x64Detour;
}

namespace Keel::Hooks {

// One detour engine with its trampoline; the texts name the hook in its log lines.
class SingleDetour {
 public:
  struct Texts {
    const char* notInitialized;
    const char* hooked;  // with the target address, and the trampoline when `withTrampoline`
    const char* failed;
    bool withTrampoline;
  };
  SingleDetour(std::uint64_t offset, std::uintptr_t detour, Texts texts);
  ~SingleDetour();
  void Install();
  void Uninstall();
  std::uint64_t Trampoline() const;
  Core::CallGuard& Guard() { return guard_; }

 private:
  std::uint64_t offset_;
  std::uintptr_t detour_;
  Texts texts_;
  std::unique_ptr<PLH::x64Detour> engine_;
  std::uint64_t trampoline_ = 0;
  Core::CallGuard guard_;
};

class DialogueResponseHook {
 public:
  explicit DialogueResponseHook(Control::Contract::DialogueControl& dialogue);
  ~DialogueResponseHook();
  void Install() { detour_.Install(); }
  void Uninstall() { detour_.Uninstall(); }

 private:
  static std::uint64_t GAME_CALL Detour(void* topic, void* responseList);
  Control::Contract::DialogueControl& dialogue_;
  SingleDetour detour_;
};

class TopicSaidHook {
 public:
  explicit TopicSaidHook(Control::Contract::DialogueControl& dialogue);
  ~TopicSaidHook();
  void Install() { detour_.Install(); }
  void Uninstall() { detour_.Uninstall(); }

 private:
  static void GAME_CALL Detour(void* response, void* speaker, void* a, void* b);
  Control::Contract::DialogueControl& dialogue_;
  SingleDetour detour_;
};

class LocalizationBypassHook;  // text rules in LocalizationBypass.h
class LocalizationBypassDetour {
 public:
  LocalizationBypassDetour();
  ~LocalizationBypassDetour();
  void Install() { detour_.Install(); }
  void Uninstall() { detour_.Uninstall(); }

 private:
  static void* GAME_CALL Detour(void* output, void* text, void* a, void* b);
  SingleDetour detour_;
};

}  // namespace Keel::Hooks
