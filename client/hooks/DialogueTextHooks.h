// The three hand-installed detours around dialogue and text: shared-world dialogue responses, spoken
// topics, and bypass-text names shown literally. Members of the composition root; installed on the
// first tick, removed when the root goes.
#pragma once

#include <cstdint>

#include "client/contracts/ControlContracts.h"
#include "client/engine/detours/SingleDetour.h"

namespace Keel::Hooks {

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
