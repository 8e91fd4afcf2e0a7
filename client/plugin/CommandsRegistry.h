// The plug-in's console commands: a private, extended copy of the game's script-command table, and
// the registrations that add the plug-in's commands to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "hly/platform.h"

namespace Keel::GameEvents {
class NativeMappedEventManager;
}

namespace Keel::Commands {

// The game's command signature: parameter table, script data, calling reference, containing
// reference, script object, event list, result, opcode offset.
using ExecuteFn = bool(GAME_CALL*)(void* parameters, void* scriptData, void* thisRef, void* containingRef,
                                   void* script, void* eventList, double* result, std::uint32_t* opcodeOffset);
// The game's parser: parameter count, parameter table, line buffer, script buffer.
using ParseFn = bool(GAME_CALL*)(std::uint32_t count, void* parameters, void* line, void* script);

// The game's 16-byte parameter record.
struct ScriptParameter {
  const char* typeName;
  std::uint32_t typeId;
  std::uint32_t optional;
};
static_assert(sizeof(ScriptParameter) == 16 && offsetof(ScriptParameter, typeId) == 8 &&
              offsetof(ScriptParameter, optional) == 12);

// The game's 80-byte script-command record.
struct ScriptCommand {
  const char* longName;
  const char* shortName;
  std::uint32_t opcode;
  std::uint8_t padding0[4];
  const char* helpText;
  std::uint16_t needsParent;
  std::uint16_t parameterCount;
  std::uint8_t padding1[4];
  const ScriptParameter* parameters;
  ExecuteFn execute;
  ParseFn parse;
  void* evaluate;
  std::uint32_t flags;
  std::uint8_t padding2[4];
};
static_assert(sizeof(ScriptCommand) == 80 && offsetof(ScriptCommand, opcode) == 16 &&
              offsetof(ScriptCommand, helpText) == 24 && offsetof(ScriptCommand, parameterCount) == 34 &&
              offsetof(ScriptCommand, parameters) == 40 && offsetof(ScriptCommand, execute) == 48 &&
              offsetof(ScriptCommand, parse) == 56 && offsetof(ScriptCommand, evaluate) == 64 &&
              offsetof(ScriptCommand, flags) == 72);
static_assert(std::is_standard_layout_v<ScriptCommand> && std::is_trivially_copyable_v<ScriptCommand>);

class CommandsRegistry;

class CommandsRegistrationBase {
 public:
  virtual ~CommandsRegistrationBase() = default;
  virtual void Register(CommandsRegistry& registry) = 0;
};

class UtilsCommandsRegistration : public CommandsRegistrationBase {
 public:
  void Register(CommandsRegistry& registry) override;
};
class CellCommandsRegistration : public CommandsRegistrationBase {
 public:
  void Register(CommandsRegistry& registry) override;
};
class PlayerCommandsRegistration : public CommandsRegistrationBase {
 public:
  void Register(CommandsRegistry& registry) override;
};
class CefCommandsRegistration : public CommandsRegistrationBase {
 public:
  void Register(CommandsRegistry& registry) override;
};

// The four registrations in the composition root's order.
std::vector<std::unique_ptr<CommandsRegistrationBase>> MakeCommandRegistrations();

class CommandsRegistry {
 public:
  static constexpr std::uint32_t kGameCommandCount = 370;

  // Copies the game's table when the game image is known, then runs and destroys the registrations.
  explicit CommandsRegistry(std::vector<std::unique_ptr<CommandsRegistrationBase>> registrations);

  // Appends a command with the next opcode; a missing parser becomes the game's default one.
  void AddCommand(ScriptCommand entry);
  std::size_t Count() const { return commands_.size(); }
  const ScriptCommand* Get(std::size_t index) const { return index < commands_.size() ? &commands_[index] : nullptr; }

 private:
  std::uint32_t baseOpcode_ = 0x1000;
  std::vector<ScriptCommand> commands_;
};

// The job the console command Rebirth posts to the game thread: asks the managed side to bring the
// local player's pawn back in game; false without a pawn or when the managed side declines.
bool RaiseLocalPlayerRebirth(const Keel::GameEvents::NativeMappedEventManager& events);

// The status texts of the overlay commands.
const hly_wchar* CefStatusText(std::int32_t status);

}  // namespace Keel::Commands
