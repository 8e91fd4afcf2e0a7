/*
 * Detours the game's script statement call to deal with actors that have no process. For such an
 * actor the opcode's command name is looked up: the three item commands are skipped and other
 * commands still run, with one log line per opcode. While IsMenuModeUnhooked holds, the game's
 * function runs between the begin and end of quest popup suppression. The set of reported opcodes
 * is shared by all threads and guarded by one lock.
 */
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "client/core/Log.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/detours/MenuFreeze.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/ScriptGuard.h"

namespace Keel::Hooks {

namespace script_guard {

constexpr std::uint64_t kScriptExecuteStatement = Game::Offsets::ScriptExecuteStatement;
// Statements below this opcode are never checked for a process-less actor.
constexpr std::int32_t kFirstScriptOpcode = 0x1000;
constexpr std::size_t kProcess = 0x138;

using StatementFn = std::uint8_t(GAME_CALL*)(void*, void*, std::int32_t opcode, void* reference, void*, void*, void*,
                                              void*, std::uint8_t, std::uint8_t);
StatementFn g_statement = nullptr;

// Each opcode is reported once per process.
std::mutex g_reportedLock;
// Built on first use. Callers must hold g_reportedLock while they use the set.
std::unordered_set<std::int32_t>& Reported() {
  static std::unordered_set<std::int32_t> reported;
  return reported;
}
bool FirstReport(std::int32_t opcode) {
  std::lock_guard lock(g_reportedLock);
  // The insert tests and marks in one step under the lock, so of two threads with the same opcode
  // only one gets true.
  return Reported().insert(opcode).second;
}

using Game::Read;

// Asks the game for the opcode's record, whose first field points to the name. A missing record or
// name gives a placeholder that matches no item command, so such a statement still runs.
std::string CommandName(std::int32_t opcode) {
  using InfoFn = const void*(GAME_CALL*)(std::int32_t);
  const void* record = reinterpret_cast<InfoFn>(Core::g_GameBase + Game::Offsets::ResolveCommandByOpcode)(opcode);
  const char* name = record != nullptr ? Read<const char*>(record, 0) : nullptr;
  return name != nullptr ? std::string(name) : std::string("<unknown>");
}

// Compares without regard to ASCII case by adding 32 to capitals, so 'A' (65) becomes 'a' (97) and
// "additem" matches "AddItem". Lengths must be equal, so a longer name with the same start does
// not match.
bool IsItemCommand(const std::string& name) {
  auto equals = [&](const char* other) {
    const std::size_t n = std::strlen(other);
    if (name.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const char a = static_cast<char>(name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]);
      const char b = static_cast<char>(other[i] >= 'A' && other[i] <= 'Z' ? other[i] + 32 : other[i]);
      if (a != b) return false;
    }
    return true;
  };
  return equals("AddItem") || equals("EquipItem") || equals("UnequipItem");
}

std::uint8_t GAME_CALL ScriptExecuteStatement(void* a, void* b, std::int32_t opcode, void* reference, void* c, void* d,
                                             void* e, void* f, std::uint8_t flag1, std::uint8_t flag2) {
  // With either flag set the statement bypasses both the process check and the popup suppression.
  if (flag1 != 0 || flag2 != 0) return g_statement(a, b, opcode, reference, c, d, e, f, flag1, flag2);
  if (opcode >= kFirstScriptOpcode && reference != nullptr) {
    void* actor = Game::CastForm(reference, Game::Offsets::ReferenceTypeDescriptor, Game::Offsets::ActorTypeDescriptor);
    if (actor != nullptr && Read<void*>(actor, kProcess) == nullptr) {
      try {
        const std::string name = CommandName(opcode);
        const auto refId = Game::FormIdOf(actor);
        if (IsItemCommand(name)) {
          if (FirstReport(opcode)) {
            Core::Log(Core::kLogWarning, "[ScriptGuard] Skipped '{}' on process-less actor refId=0x{:X}", name, refId);
          }
          // The statement is skipped every time and answered with 1; only the log line is limited
          // to the first time.
          return 1;
        }
        if (FirstReport(opcode)) {
          Core::Log(Core::kLogDefault, "[ScriptGuard] Command '{}' (opcode 0x{:X}) ran on process-less actor refId=0x{:X}",
                    name, opcode, refId);
        }
      } catch (...) {
      }
    }
  }
  if (IsMenuModeUnhooked()) {
    // The local object's destructor ends the suppression after the game's function is done, also
    // when that call throws, so begin and end stay paired.
    BeginQuestPopupSuppression(0);
    struct End {
      ~End() { EndQuestPopupSuppression(0); }
    } end;
    return g_statement(a, b, opcode, reference, c, d, e, f, flag1, flag2);
  }
  return g_statement(a, b, opcode, reference, c, d, e, f, flag1, flag2);
}

}  // namespace script_guard

// Makes the next statement of each opcode count as a first report again.
void ForgetReportedScriptOpcodesForTesting() {
  std::lock_guard lock(script_guard::g_reportedLock);
  script_guard::Reported().clear();
}

HookGroup MakeScriptGuardHooks(const HookContext&) {
  HookGroup group;
  group.AddDetourHook<&script_guard::ScriptExecuteStatement>(script_guard::kScriptExecuteStatement,
                                                             &script_guard::g_statement,
                                                             HLY_W("ScriptExecuteStatement"), true);
  return group;
}

}  // namespace Keel::Hooks
