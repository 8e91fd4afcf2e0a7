// Makes the game look its script commands up in the plug-in's extended table: four lookup
// functions are replaced and thirteen places in the game's code that hold the old table's start,
// end or size are rewritten; teardown puts every byte back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "client/plugin/CommandsRegistry.h"
#include "hly/platform.h"

namespace PLH {
class x64Detour;
}

namespace Keel::Commands {

class ConsoleCommandsHook {
 public:
  // What a patch-table entry is combined with.
  enum Argument { kTableStart, kLastRecord, kRecordCount, kArgumentCount };

  explicit ConsoleCommandsHook(const CommandsRegistry& registry);
  ~ConsoleCommandsHook();
  ConsoleCommandsHook(const ConsoleCommandsHook&) = delete;
  ConsoleCommandsHook& operator=(const ConsoleCommandsHook&) = delete;

  // Once; the registry must not grow or move until Restore.
  void Commit();
  // Every replacement and rewritten instruction put back, the slots freed. False when any of them
  // stays: the slots and the registry's answers then stay too (the module is kept loaded).
  bool Restore();
  bool committed() const { return committed_; }

  // The replacements, reachable from the game's threads while a hook is committed.
  static bool GAME_CALL IsParameterFormType(std::uint32_t commandIndex, std::uint32_t parameterIndex);
  static bool GAME_CALL IsParameterReferenceType(std::uint32_t commandIndex, std::uint32_t parameterIndex);
  static const ScriptCommand* GAME_CALL ResolveCommandByOpcode(std::uint32_t opcode);
  static std::uint32_t GAME_CALL GetCommandParameterCount(std::uint32_t commandIndex);

 private:
  struct Patch {
    std::uint64_t address;
    std::vector<std::uint8_t> saved;
  };
  struct Replacement {
    std::unique_ptr<PLH::x64Detour> detour;
    std::uint64_t trampoline = 0;
  };
  bool ApplyPatchTable();
  bool ApplyEntry(std::uint64_t offset, std::int32_t value, std::uint8_t kind, Argument argument,
                  const std::uint64_t (&arguments)[kArgumentCount]);
  // Reads the bytes in place, remembers them, then writes.
  bool RecordedWrite(std::uint64_t address, const void* bytes, std::size_t size);

  const CommandsRegistry& registry_;
  bool committed_ = false;
  std::vector<Patch> patches_;
  Replacement replacements_[4];
  std::map<std::int32_t, void*> slots_[kArgumentCount];
};

}  // namespace Keel::Commands
