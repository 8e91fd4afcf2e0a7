// Engine probes of the older engine's item data, shipped in the plug-in: they take no address from
// their caller. The engine work runs on the older engine's thread through the gate, never on the
// game thread beside it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stop_token>
#include <string>
#include <utility>

#include "client/core/Log.h"
#include "client/core/snippets/SnippetRegistry.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/snippets/agent/AgentTasks.h"
#include "hly/platform.h"

namespace Keel::SnippetRuntime {
namespace {

namespace Offsets = Game::Offsets;

constexpr std::uint8_t kFormTypeAlchemyItem = 0x28;
// Compared unsigned as a lower bound: 0xFF000801 counts as created, 0x00012345 does not.
constexpr std::uint32_t kFirstCreatedFormId = 0xFF000000;
constexpr std::uint8_t kExtraInventoryChanges = 0x1A;

using ConsolePrintFn = void(GAME_CALL*)(const char* format, ...);
using AllocateFn = void*(GAME_CALL*)(std::uint64_t size);
using ConstructListFn = void*(GAME_CALL*)(void* memory);
using GetExtraFn = float(GAME_CALL*)(void* list);
using SetExtraFn = void(GAME_CALL*)(void* list, float value);
using DynamicCastFn = void*(GAME_CALL*)(void* object, std::int32_t, void* source, void* target, std::int32_t);

// Turns an offset from the game's base into a callable pointer. The cast checks nothing, so Fn
// must match the target's signature and calling convention exactly.
template <class Fn>
Fn GameFunction(std::uint64_t offset) {
  return reinterpret_cast<Fn>(Core::g_GameBase + offset);
}

// Copies the bytes out with memcpy, so T needs neither alignment nor a declared layout at that
// place. There is no null check: callers must test the object first.
template <class T>
T Field(const void* object, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof(T));
  return value;
}

// Through "%s", so nothing in a name can act as a format directive of the game's printer.
void Print(const std::string& text) { GameFunction<ConsolePrintFn>(Offsets::ConsolePrint)("%s", text.c_str()); }

// Text beyond 511 characters is cut, since snprintf keeps the last byte of the buffer for the
// terminator; a long name or path therefore shortens the printed line.
template <class... A>
std::string Format(const char* format, A... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

// Reads the game's global pointer afresh on each call; it can be null, which DumpCreatedPotions
// tests before walking the inventory.
void* PlayerReference() { return *reinterpret_cast<void**>(Core::g_GameBase + Offsets::PlayerCharacter); }

// The name component's text, or "<none>".
std::string DisplayName(void* form) {
  auto* base = reinterpret_cast<void*>(Core::g_GameBase + Offsets::FormTypeDescriptor);
  auto* target = reinterpret_cast<void*>(Core::g_GameBase + Offsets::NameComponentDescriptor);
  void* component = GameFunction<DynamicCastFn>(Offsets::GameDynamicCast)(form, 0, base, target, 0);
  const char* text = component != nullptr ? Field<const char*>(component, 0x08) : nullptr;
  return text != nullptr ? text : "<none>";
}

// Replaces null with an empty string because the result goes to a "%s", where null is undefined.
// The text still belongs to the form.
const char* PathAt(const void* form, std::size_t offset) {
  const char* text = Field<const char*>(form, offset);
  return text != nullptr ? text : "";
}

// The player's inventory entries {entry, next}; each entry has its count at +0x08, its form at +0x10.
template <class Visit>
bool ForEachInventoryEntry(void* player, Visit visit) {
  // Walks the player's chain of extra data, with the type byte at +0x08 and the next node at
  // +0x10, until the inventory node turns up or the chain ends.
  const std::uint8_t* node = Field<const std::uint8_t*>(player, 0x90);
  while (node != nullptr && Field<std::uint8_t>(node, 0x08) != kExtraInventoryChanges) {
    node = Field<const std::uint8_t*>(node, 0x10);
  }
  // False means there was no inventory data to walk; true means the walk finished, even if no
  // entry was visited.
  if (node == nullptr) return false;
  const void* changes = Field<const void*>(node, 0x18);
  if (changes == nullptr) return false;
  for (const void* link = Field<const void*>(changes, 0); link != nullptr; link = Field<const void*>(link, 0x08)) {
    const void* entry = Field<const void*>(link, 0);
    if (entry == nullptr) continue;
    void* form = Field<void*>(entry, 0x10);
    // Entries with a zero or negative count are passed over. A form is visited once per entry, so
    // a stack of five potions adds one, not five, to a visitor's tally.
    if (form != nullptr && Field<std::int32_t>(entry, 0x08) > 0) visit(form);
  }
  return true;
}

bool IsCreatedPotion(const void* form) {
  return Field<std::uint8_t>(form, 0x08) == kFormTypeAlchemyItem && Field<std::uint32_t>(form, 0x10) >= kFirstCreatedFormId;
}

std::int32_t DumpCreatedPotions() {
  void* player = PlayerReference();
  if (player == nullptr) {
    Print("[alch_dump] no player");
    return -1;
  }
  std::int32_t count = 0;
  ForEachInventoryEntry(player, [&count](void* form) {
    if (!IsCreatedPotion(form)) return;
    // The temporary string from DisplayName lives until the whole Print statement ends, so its
    // c_str() stays valid while Format copies it.
    Print(Format("[alch_dump] refid=%08X name='%s' weight=%.3f model='%s' icon='%s'", Field<std::uint32_t>(form, 0x10),
                 DisplayName(form).c_str(), static_cast<double>(Field<float>(form, 0x110)), PathAt(form, 0xB0),
                 PathAt(form, 0xE0)));
    ++count;
  });
  Print(Format("[alch_dump] crafted potions: %d", count));
  return count;
}

// Builds a new extra list, reads both values, writes 42 and 17, then reads them back. Returns 1 if
// all three checks hold, 0 if one fails and -1 if no list could be made.
std::int32_t ExtraListSelfTest() {
  void* memory = GameFunction<AllocateFn>(Offsets::GameAllocate)(32);
  void* list = memory != nullptr ? GameFunction<ConstructListFn>(Offsets::ConstructExtraList)(memory) : nullptr;
  if (list == nullptr) {
    Print("[extra_selftest] CreateExtraDataList returned null");
    return -1;
  }
  const auto getHealth = GameFunction<GetExtraFn>(Offsets::StackExtraValue1);
  const auto getCharge = GameFunction<GetExtraFn>(Offsets::StackExtraValue2);
  // Must come before the setters: emptyOk depends on an untouched list reporting negative values
  // for both.
  const float h0 = getHealth(list), c0 = getCharge(list);
  GameFunction<SetExtraFn>(Offsets::SetDurabilityExtra)(list, 42.0f);
  GameFunction<SetExtraFn>(Offsets::SetChargeExtra)(list, 17.0f);
  const float h1 = getHealth(list), c1 = getCharge(list);
  const bool emptyOk = h0 < 0 && c0 < 0;
  // Allows for float rounding: 42.005 passes, 42.02 does not, and a NaN fails as well.
  const bool healthOk = std::fabs(h1 - 42.0f) < 0.01f;
  const bool chargeOk = std::fabs(c1 - 17.0f) < 0.01f;
  const int result = emptyOk && healthOk && chargeOk ? 1 : 0;
  Print(Format("[extra_selftest] RESULT=%d empty(H=%.2f C=%.2f) set(H=%.2f C=%.2f) emptyOk=%d healthOk=%d chargeOk=%d",
               result, static_cast<double>(h0), static_cast<double>(c0), static_cast<double>(h1),
               static_cast<double>(c1), emptyOk ? 1 : 0, healthOk ? 1 : 0, chargeOk ? 1 : 0));
  return result;
}

// The engine work runs as a gate job; a stop ends the wait, and the job, which owns its share of
// the record, still runs harmlessly later.
SnippetTask<std::int32_t> AlchDump(std::stop_token stop) {
  // Queues the dump on the gate and checks Done once per tick, giving up the thread between checks
  // instead of blocking it. Take is reached only after Done is true, when the result is there.
  const auto job = GameAgent::OnKsr(&DumpCreatedPotions);
  while (!job->Done.load()) co_await NextTick(stop);
  co_return job->Take();
}

SnippetTask<std::int32_t> ExtraSelfTest(std::stop_token stop) {
  const auto job = GameAgent::OnKsr(&ExtraListSelfTest);
  while (!job->Done.load()) co_await NextTick(stop);
  co_return job->Take();
}

// These namespace-scope objects are constructed during the module's static initialisation, pairing
// each name with its coroutine; nothing else in this file refers to them.
const SnippetRegistration alchDumpRegistration("alch_dump", &AlchDump);
const SnippetRegistration extraSelfTestRegistration("extra_selftest", &ExtraSelfTest);

}  // namespace
}  // namespace Keel::SnippetRuntime
