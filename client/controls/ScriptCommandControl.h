// Runs console command text through the older engine's script engine, as the game's console does:
// at once on the calling thread, or deferred to the engine thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

// The game's own 32-byte string object the command is handed over in: up to 15 characters inline,
// longer text in a block of its own; capacity 15 inline, otherwise the length with its low four
// bits set.
struct GameCommandString {
  union {
    char Inline[16];
    char* Heap;
  } Text;
  std::uint64_t Length;
  std::uint64_t Capacity;

  std::string_view View() const { return {Capacity <= 15 ? Text.Inline : Text.Heap, Length}; }
};
static_assert(sizeof(GameCommandString) == 32);

class ScriptCommandControl {
 public:
  explicit ScriptCommandControl(Core::KsrThreadGate& gate) : gate_(gate) {}
  ScriptCommandControl(const ScriptCommandControl&) = delete;
  ScriptCommandControl& operator=(const ScriptCommandControl&) = delete;

  // Once the game module base is known.
  void Initialize();
  void ExecuteCommand(const char* command);
  void ExecuteScriptCommandDeferred(const char* command) const;
  void KsrExecute(GameCommandString* command) const;

  // Both the object and a separate character block come from the engine's allocator; the game
  // function takes ownership. Null when the object cannot be allocated; throws std::bad_alloc when
  // the character block cannot.
  static GameCommandString* MakeCommandString(const char* command);

 private:
  using ExecuteFn = void (*)(std::uint64_t, std::uint64_t, GameCommandString*);
  Core::KsrThreadGate& gate_;
  std::uint64_t entry_ = 0;
};

}  // namespace Keel::Control
