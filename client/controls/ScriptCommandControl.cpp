/*
 * Packs command text into the game's string object and calls the game function at a fixed offset
 * from the module base. Both execute paths build the object on the calling thread; the immediate
 * one then makes the call there, while the deferred one queues the pointer and KsrExecute makes
 * the call when the gate runs the job. Initialize must have set the entry address by the time of
 * the call, which is skipped while the address is zero.
 */
#include "client/controls/ScriptCommandControl.h"

#include <Unreal/Core/HAL/UnrealMemory.hpp>

#include <cstring>
#include <new>

#include "client/core/Log.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/platform.h"

namespace Keel::Control {

namespace {
using GameExecuteFn = void(GAME_CALL*)(std::uint64_t, std::uint64_t, GameCommandString*);
constexpr std::uint32_t kAlignment = 16;
}  // namespace

void ScriptCommandControl::Initialize() {
  if (Core::g_GameBase == 0) {
    Core::Log(Core::kLogError, "[ScriptCommand] Game base not initialized");
    return;
  }
  entry_ = Core::g_GameBase + Game::Offsets::ExecuteCommandThroughScript;
  Core::Log(Core::kLogDefault, "[ScriptCommand] ExecuteCommandThroughScript initialized at 0x{:X}", entry_);
}

GameCommandString* ScriptCommandControl::MakeCommandString(const char* command) {
  auto* object = static_cast<GameCommandString*>(RC::Unreal::FMemory::Malloc(sizeof(GameCommandString), kAlignment));
  if (object == nullptr) return nullptr;
  // Zeroing also terminates inline text, since the inline copy leaves the terminator out.
  std::memset(object, 0, sizeof *object);
  const std::size_t length = std::strlen(command);
  if (length <= 15) {
    std::memcpy(object->Text.Inline, command, length);
    object->Capacity = 15;
  } else {
    // Setting the low four bits makes capacity plus terminator a multiple of 16: length 20 gives
    // capacity 31 and a block of 32 bytes.
    const std::uint64_t capacity = length | 0xF;
    auto* block = static_cast<char*>(RC::Unreal::FMemory::Malloc(capacity + 1, kAlignment));
    if (block == nullptr) {
      // Nobody else has seen the object yet, so it has to be freed here before the throw.
      RC::Unreal::FMemory::Free(object);
      throw std::bad_alloc();
    }
    std::memcpy(block, command, length + 1);
    object->Text.Heap = block;
    object->Capacity = capacity;
  }
  object->Length = length;
  return object;
}

namespace {
// The command handed over, or null after logging why there is none.
GameCommandString* PrepareCommand(const char* command) {
  if (command == nullptr) {
    Core::Log(Core::kLogError, "[ScriptCommand] Null command");
    return nullptr;
  }
  GameCommandString* object = ScriptCommandControl::MakeCommandString(command);
  if (object == nullptr) Core::Log(Core::kLogError, "[ScriptCommand] Failed to allocate memory");
  return object;
}
}  // namespace

void ScriptCommandControl::ExecuteCommand(const char* command) {
  if (entry_ == 0) {
    Core::Log(Core::kLogError, "[ScriptCommand] Not initialized");
    return;
  }
  if (GameCommandString* object = PrepareCommand(command)) reinterpret_cast<GameExecuteFn>(entry_)(0, 0, object);
}

void ScriptCommandControl::ExecuteScriptCommandDeferred(const char* command) const {
  // The text is already copied, so the caller's buffer may go away before the job runs; this
  // control may not.
  if (GameCommandString* object = PrepareCommand(command)) gate_.Enqueue([this, object] { KsrExecute(object); });
}

void ScriptCommandControl::KsrExecute(GameCommandString* command) const {
  if (command == nullptr) {
    Core::Log(Core::kLogError, "[ScriptCommand:KSR] command_ptr is null");
    return;
  }
  // Logged before the call, because the game function takes ownership and the text may be gone
  // afterwards.
  Core::Log(Core::kLogDefault, "[ScriptCommand:KSR] executing: {}", command->View());
  if (entry_ == 0) {
    Core::Log(Core::kLogError, "[ScriptCommand:KSR] Not initialized");
    return;
  }
  reinterpret_cast<GameExecuteFn>(entry_)(0, 0, command);
  Core::Log(Core::kLogDefault, "[ScriptCommand:KSR] command executed");
}

}  // namespace Keel::Control
