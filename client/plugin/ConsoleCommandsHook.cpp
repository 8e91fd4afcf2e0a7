/*
 * Redirects the game's script command lookups to a registry owned by the plug-in. Commit publishes
 * that registry through an atomic pointer, detours four engine functions to the static
 * replacements, then walks a patch table that rewrites operands inside game code. The replacements
 * have no instance to work with, so they read the shared pointer and answer false, null or zero
 * while it is null. Overwritten bytes are saved first, which lets Restore unhook, replay the saved
 * bytes backwards, free the pointer slots and finally clear the registry pointer.
 */
#include "client/plugin/ConsoleCommandsHook.h"

#include <polyhook2/Detour/x64Detour.hpp>

#include <atomic>
#include <cstring>
#include <limits>

#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"

namespace Keel::Commands {

namespace Offsets = Keel::Game::Offsets;
using Core::g_GameBase;
using Core::kLogError;
using Core::kLogWarning;
using Core::Log;

namespace {

// Opcodes fall into two ranges: 0x100 to 0x185 inclusive stays with the game's own console table,
// while 0x1000 upwards is an index into the registry.
constexpr std::uint32_t kFirstConsoleOpcode = 0x100;
constexpr std::uint32_t kLastConsoleOpcode = 0x185;
constexpr std::uint32_t kFirstScriptOpcode = 0x1000;
constexpr std::size_t kParameterTypeEntrySize = 8;

// How an entry's operand is written: the immediates store argument plus value cut to 16 or 32
// bits, kRaw32 stores value alone and ignores the argument, and kRipLoad redirects an instruction
// to a slot holding the 64-bit sum.
enum Kind : std::uint8_t { kImmediate16 = 0, kImmediate32 = 1, kRipLoad = 2, kRaw32 = 3 };
using Argument = ConsoleCommandsHook::Argument;
using enum ConsoleCommandsHook::Argument;

struct PatchEntry {
  std::uint64_t offset;
  std::int32_t value;
  std::uint8_t kind;
  Argument argument;
};
// With 500 records, the kRecordCount rows write 499 for value -1, 500 for 0, and 4596 for 4096,
// which is one past the last script opcode (0x1000 + 499). The kTableStart and kLastRecord rows
// add a byte offset to a record's address.
const PatchEntry kPatchTable[] = {
    {Offsets::ConsolePatchTableLoad1, 0, kRipLoad, kTableStart},
    {Offsets::ConsolePatchTableLoad2, 0, kRipLoad, kTableStart},
    {Offsets::ConsolePatchTableLoad3, 0, kRipLoad, kTableStart},
    {Offsets::ConsolePatchTableLoad4, 0, kRipLoad, kTableStart},
    {Offsets::ConsolePatchTableLoadPlus8, 8, kRipLoad, kTableStart},
    {Offsets::ConsolePatchTableLoadPlus16, 16, kRipLoad, kTableStart},
    {Offsets::ConsolePatchRawZero, 0, kRaw32, kTableStart},
    {Offsets::ConsolePatchLastRecordLoad, 88, kRipLoad, kLastRecord},
    {Offsets::ConsolePatchCountMinusOne1, -1, kImmediate32, kRecordCount},
    {Offsets::ConsolePatchCountMinusOne2, -1, kImmediate32, kRecordCount},
    {Offsets::ConsolePatchCount, 0, kImmediate32, kRecordCount},
    {Offsets::ConsolePatchOpcodeEnd1, 4096, kImmediate32, kRecordCount},
    {Offsets::ConsolePatchOpcodeEnd2, 4096, kImmediate32, kRecordCount},
};

struct Target {
  std::uint64_t offset;
  const char* name;
};
// The order must match the replacements array in Commit and the indices of replacements_, because
// Restore picks the name to log by the same index.
const Target kTargets[4] = {{Offsets::IsParameterFormType, "IsParameterFormType"},
                            {Offsets::IsParameterReferenceType, "IsParameterReferenceType"},
                            {Offsets::ResolveCommandByOpcode, "ResolveCommandByOpcode"},
                            {Offsets::GetCommandParameterCount, "GetCommandParameterCount"}};

// The registry the committed hook answers from; null outside Commit..Restore.
std::atomic<const CommandsRegistry*> g_registry{nullptr};

// Shared bounds check for the two parameter predicates. Null covers an unpublished registry, an
// index past either end, and a record without a parameter array, so callers need to test just the
// result.
const ScriptParameter* Parameter(std::uint32_t commandIndex, std::uint32_t parameterIndex) {
  const CommandsRegistry* registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr || commandIndex >= registry->Count()) return nullptr;
  const ScriptCommand* record = registry->Get(commandIndex);
  if (record == nullptr || record->parameters == nullptr || parameterIndex >= record->parameterCount) return nullptr;
  return &record->parameters[parameterIndex];
}

}  // namespace

ConsoleCommandsHook::ConsoleCommandsHook(const CommandsRegistry& registry) : registry_(registry) {}

ConsoleCommandsHook::~ConsoleCommandsHook() { (void)Restore(); }

bool GAME_CALL ConsoleCommandsHook::IsParameterFormType(std::uint32_t commandIndex, std::uint32_t parameterIndex) {
  const ScriptParameter* parameter = Parameter(commandIndex, parameterIndex);
  if (parameter == nullptr) return false;
  // The type table stays in the game's image. A typeId of 3 selects the entry at byte 24, and the
  // flag tested is bit 0 of byte 29.
  const auto* entry = reinterpret_cast<const std::uint8_t*>(g_GameBase + Offsets::ParameterTypeTable) +
                      static_cast<std::uint64_t>(parameter->typeId) * kParameterTypeEntrySize;
  return (entry[5] & 1) != 0;
}

bool GAME_CALL ConsoleCommandsHook::IsParameterReferenceType(std::uint32_t commandIndex, std::uint32_t parameterIndex) {
  const ScriptParameter* parameter = Parameter(commandIndex, parameterIndex);
  return parameter != nullptr && (parameter->typeId == 4 || parameter->typeId == 6);
}

// Opcode 0x102 gives the game's console record 2 and 0x1005 gives registry record 5. An opcode
// between the ranges, such as 0x0FFF, becomes index 0xFFFFFFFF after the unsigned subtraction and
// fails the Count check, so one comparison covers both ends.
const ScriptCommand* GAME_CALL ConsoleCommandsHook::ResolveCommandByOpcode(std::uint32_t opcode) {
  if (opcode >= kFirstConsoleOpcode && opcode <= kLastConsoleOpcode) {
    return reinterpret_cast<const ScriptCommand*>(g_GameBase + Offsets::ConsoleCommandTable) +
           (opcode - kFirstConsoleOpcode);
  }
  const CommandsRegistry* registry = g_registry.load(std::memory_order_acquire);
  const std::uint32_t index = opcode - kFirstScriptOpcode;  // wraps for opcodes below the table
  if (registry == nullptr || index >= registry->Count()) return nullptr;
  return registry->Get(index);
}

std::uint32_t GAME_CALL ConsoleCommandsHook::GetCommandParameterCount(std::uint32_t commandIndex) {
  const CommandsRegistry* registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr || commandIndex >= registry->Count()) return 0;
  const ScriptCommand* record = registry->Get(commandIndex);
  return record == nullptr ? 0 : record->parameterCount;
}

void ConsoleCommandsHook::Commit() {
  if (committed_) return;
  // Published before the first detour goes in, since game threads can enter a replacement as soon
  // as its hook is active. The release store pairs with the acquire loads in the replacements.
  g_registry.store(&registry_, std::memory_order_release);
  const std::uint64_t replacements[4] = {reinterpret_cast<std::uint64_t>(&IsParameterFormType),
                                         reinterpret_cast<std::uint64_t>(&IsParameterReferenceType),
                                         reinterpret_cast<std::uint64_t>(&ResolveCommandByOpcode),
                                         reinterpret_cast<std::uint64_t>(&GetCommandParameterCount)};
  for (std::size_t i = 0; i < 4; ++i) {
    Replacement& pair = replacements_[i];
    const std::uint64_t target = g_GameBase + kTargets[i].offset;
    pair.detour.reset();
    pair.detour = std::make_unique<PLH::x64Detour>(target, replacements[i], &pair.trampoline);
    if (pair.detour->hook()) {
      Core::Log(Core::kLogDefault, "[ConsoleCommandsHook] Hooked at 0x{:X}, trampoline=0x{:X}", target, pair.trampoline);
    } else {
      Log(kLogError, "[ConsoleCommandsHook] Failed to hook at 0x{:X}", target);
    }
  }
  if (!ApplyPatchTable()) Log(kLogError, "[ConsoleCommandsHook] Failed to commit command hooks");
  // Set even when a hook or patch failed, so that Restore still undoes whatever part did take
  // effect.
  committed_ = true;
}

bool ConsoleCommandsHook::ApplyPatchTable() {
  const std::size_t count = registry_.Count();
  // Without a record the patched code would load from a null table.
  if (count == 0) return false;
  // These addresses end up in the game's code and slots, which is why the registry's records may
  // not move while committed. The order follows the Argument enum, which indexes this array.
  const std::uint64_t arguments[kArgumentCount] = {reinterpret_cast<std::uint64_t>(registry_.Get(0)),
                                                   reinterpret_cast<std::uint64_t>(registry_.Get(count - 1)), count};
  for (const PatchEntry& entry : kPatchTable) {
    if (!ApplyEntry(entry.offset, entry.value, entry.kind, entry.argument,
                    arguments)) {
      return false;
    }
  }
  return true;
}

bool ConsoleCommandsHook::RecordedWrite(std::uint64_t address, const void* bytes, std::size_t size) {
  Patch patch{address, std::vector<std::uint8_t>(size)};
  if (!Core::ReadCode(reinterpret_cast<const void*>(address), patch.saved.data(), size)) return false;
  // Saved before the write, so a write that reports failure is still put back by Restore.
  patches_.push_back(std::move(patch));
  return Core::PatchCode(reinterpret_cast<void*>(address), bytes, size);
}

bool ConsoleCommandsHook::ApplyEntry(std::uint64_t offset, std::int32_t value, std::uint8_t kind, Argument argument,
                                     const std::uint64_t (&arguments)[kArgumentCount]) {
  const std::uint64_t site = g_GameBase + offset;
  // Sign extension makes -1 subtract correctly: 500 plus 0xFFFFFFFFFFFFFFFF wraps to 499.
  const std::uint64_t combined = arguments[argument] + static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  switch (kind) {
    case kImmediate16: {
      const auto low = static_cast<std::uint16_t>(combined);
      return RecordedWrite(site, &low, sizeof low);
    }
    case kImmediate32: {
      const auto word = static_cast<std::uint32_t>(combined);
      return RecordedWrite(site, &word, sizeof word);
    }
    case kRaw32:
      return RecordedWrite(site, &value, sizeof value);
    case kRipLoad:
      break;
    default:
      return true;
  }

  // Four bytes cover what is decoded here: an optional REX prefix, the opcode and the ModRM byte.
  std::uint8_t code[4] = {};
  if (!Core::ReadCode(reinterpret_cast<const void*>(site), code, sizeof code)) return false;
  std::size_t at = 0;
  if (code[0] >= 0x40 && code[0] <= 0x4F) {
    if ((code[0] & 0x08) == 0) return false;  // a 32-bit load cannot hold an address
    at = 1;
  }
  const std::uint8_t opcode = code[at];
  // Accepts lea (0x8D) or mov (0x8B), and refuses a ModRM register field of 4, which encodes the
  // stack pointer when no REX extension applies.
  if ((opcode != 0x8D && opcode != 0x8B) || ((code[at + 1] >> 3) & 7) == 4) return false;
  const std::uint64_t opcodeAddress = site + at;
  const std::uint64_t displacementAddress = opcodeAddress + 2;

  auto& slots = slots_[argument];
  // Slots are shared per argument and value: the four table-start loads with value 0 use one slot,
  // allocated near the first of them.
  auto found = slots.find(value);
  if (found == slots.end()) {
    // A count is no address to load, so a kRipLoad entry combined with it is refused.
    if (argument == kRecordCount) return false;
    void* slot = Core::AllocateNearStub(site, sizeof(std::uint64_t));
    if (slot == nullptr) return false;
    std::memcpy(slot, &combined, sizeof combined);
    found = slots.emplace(value, slot).first;
  }
  // lea computes an address within 32-bit reach of the code, which the registry's memory may not
  // be. Turning it into mov keeps the length and target register but fetches the full 64-bit
  // address from the nearby slot.
  if (opcode == 0x8D) {
    const std::uint8_t load = 0x8B;
    if (!RecordedWrite(opcodeAddress, &load, 1)) return false;
  } else {
    Log(kLogWarning,
        "[ConsoleCommandsHook] Instruction at 0x{:X} was already patched; a previous teardown did not restore it.",
        site);
  }
  // The displacement counts from the end of the instruction, four bytes past its own start. With
  // the displacement at 0x1003 and the slot at 0x5007, it is 0x5007 - 0x1007 = 0x4000. The range
  // check matters for reused slots too, as they were placed near another site.
  const auto delta = static_cast<std::int64_t>(reinterpret_cast<std::uint64_t>(found->second) - (displacementAddress + 4));
  if (delta < std::numeric_limits<std::int32_t>::min() || delta > std::numeric_limits<std::int32_t>::max()) return false;
  const auto displacement = static_cast<std::int32_t>(delta);
  // Recorded also when the site was already patched: teardown then hands the site back exactly as
  // it was found, never pointing at this instance's released slot.
  return RecordedWrite(displacementAddress, &displacement, sizeof displacement);
}

bool ConsoleCommandsHook::Restore() {
  if (!committed_) return true;
  committed_ = false;
  bool restored = true;
  for (std::size_t i = 0; i < 4; ++i) {
    Replacement& pair = replacements_[i];
    if (pair.detour && pair.detour->isHooked()) {
      if (!pair.detour->unHook()) {
        Log(kLogError, "[ConsoleCommandsHook] Failed to unhook {}; the replacement stays in place.", kTargets[i].name);
        // The jump leads through the engine's relay: it must stay allocated.
        (void)pair.detour.release();
        // The loop goes on, so one stuck detour does not keep the others from being removed.
        restored = false;
        continue;
      }
      Core::Log(Core::kLogDefault, "[ConsoleCommandsHook] Unhooked {}", kTargets[i].name);
    }
  }
  // Newest first, so that if two writes overlapped, the oldest saved bytes would land last.
  for (auto it = patches_.rbegin(); it != patches_.rend(); ++it) {
    if (!Core::PatchCode(reinterpret_cast<void*>(it->address), it->saved.data(), it->saved.size())) {
      Log(kLogError, "[ConsoleCommandsHook] Failed to restore the instruction at 0x{:X}.", it->address);
      restored = false;
    }
  }
  patches_.clear();
  if (!restored) {
    // The game may still load from the slots and call the replacements: both keep answering from
    // the registry, which the caller must then keep too.
    for (auto& slots : slots_) slots.clear();
    Core::KeepModuleLoaded("The console command hooks could not be fully removed");
    return false;
  }
  // Slots are freed after the code bytes are back, because a patched mov would otherwise read
  // released memory.
  for (auto& slots : slots_) {
    for (auto& [value, slot] : slots) Core::FreeNearStub(slot);
    slots.clear();
  }
  g_registry.store(nullptr, std::memory_order_release);
  return true;
}

}  // namespace Keel::Commands
