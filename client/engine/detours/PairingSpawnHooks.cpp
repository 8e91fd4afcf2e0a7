/*
 * Watches three game functions through detours that pass each call on with its arguments
 * unchanged. The command detour copies the arguments of a matching command into one shared
 * capture, which CopyLastCapture can read from another thread with the help of a sequence counter.
 * The spawn detour notifies the spawn control through an atomic pointer, and the string detour
 * logs its last argument. Each detour holds its own call guard for the whole call, because removal
 * waits on that guard before it frees the trampoline.
 */
#include "client/engine/detours/PairingSpawnHooks.h"

#include <atomic>
#include <cstring>
#include <string>

#include "client/contracts/ControlContracts.h"
#include "client/core/Log.h"
#include "client/engine/detours/SingleDetour.h"
#include "client/engine/game/GameOffsets.h"

namespace Keel::Hooks {

namespace pairing_spawn {

std::uint64_t GAME_CALL SendCommandDetour(std::uint64_t, const char*, std::uint64_t, std::int32_t*, std::int32_t*,
                                          std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*,
                                          std::int32_t*, std::int32_t*, std::int32_t*, std::uint64_t*, std::int32_t*,
                                          std::uint8_t*, std::uint8_t*);
std::uint64_t GAME_CALL SpawnActorDetour(std::uint64_t, std::uint32_t, std::uint64_t, std::uint64_t);
void GAME_CALL StringParamDetour(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t, const void*);

// The detours are declared above because these objects take their addresses, while the bodies
// further down use the objects. Construction only stores the values; the game's code is not
// touched until Install.
SingleDetour g_sendCommand("[SendCommand]", Game::Offsets::SendCommand, reinterpret_cast<std::uintptr_t>(&SendCommandDetour));
SingleDetour g_spawnActor("[SpawnActor]", Game::Offsets::SpawnActor, reinterpret_cast<std::uintptr_t>(&SpawnActorDetour));
SingleDetour g_stringParam("[StringParam]", Game::Offsets::StringParam,
                           reinterpret_cast<std::uintptr_t>(&StringParamDetour));
std::atomic<Control::Contract::SpawnControl*> g_spawns{nullptr};

// Written on the thread that sends the command, copied whole by the replay: guarded by a sequence
// so a copy never mixes two commands.
std::atomic<std::uint32_t> g_sequence{0};
// Plain memory: a copy of it counts only when g_sequence was even before the copy and unchanged
// after it.
SpawnPairedActorCapture g_capture{};
std::atomic<bool> g_captured{false};

// A null argument is recorded as zero, so the capture does not tell an absent value from a real
// zero.
template <typename T>
T ValueAt(const T* p) {
  return p != nullptr ? *p : T{};
}

std::uint64_t GAME_CALL SendCommandDetour(std::uint64_t first, const char* name, std::uint64_t third, std::int32_t* a4,
                                          std::int32_t* a5, std::int32_t* a6, std::int32_t* a7, std::int32_t* a8,
                                          std::int32_t* a9, std::int32_t* a10, std::int32_t* a11, std::int32_t* a12,
                                          std::int32_t* a13, std::uint64_t* a14, std::int32_t* a15, std::uint8_t* a16,
                                          std::uint8_t* a17) {
  Core::CallGuard::Scope scope(g_sendCommand.guard);
  // The 18 characters are the whole literal without its terminator, so a longer name that starts
  // with it matches too.
  if (name != nullptr && std::strncmp(name, "Spawn_Paired_Actor", 18) == 0) {
    // Filled before the game's function runs, so it holds the values passed in and not what the
    // call may write through the pointers.
    SpawnPairedActorCapture c{};
    c.First = first;
    c.Name = name;
    c.Third = third;
    std::int32_t* values[10] = {a4, a5, a6, a7, a8, a9, a10, a11, a12, a13};
    for (int i = 0; i < 10; ++i) c.Values[i] = ValueAt(values[i]);
    c.Value64 = ValueAt(a14);
    c.Value32 = ValueAt(a15);
    c.Flag = ValueAt(a16) != 0 ? 1 : 0;
    c.Byte = ValueAt(a17);
    // Name keeps just the caller's pointer, whereas NameText is a copy of at most 31 characters.
    // The last byte stays zero from the initialization of `c`, which terminates a longer name.
    std::strncpy(c.NameText, name, sizeof c.NameText - 1);
    g_sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: writing
    std::memcpy(&g_capture, &c, sizeof c);
    // Even again: the first capture takes the counter from 0 to 1 and then to 2.
    g_sequence.fetch_add(1, std::memory_order_release);
    // Set after the capture is complete, so a reader that sees true finds at least one finished
    // command.
    g_captured.store(true, std::memory_order_release);
  }
  // Null once removal has begun; the call then returns 0 without reaching the game.
  auto game = reinterpret_cast<SendCommandHook::Fn>(g_sendCommand.Trampoline());
  if (game == nullptr) return 0;
  return game(first, name, third, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17);
}

std::uint64_t GAME_CALL SpawnActorDetour(std::uint64_t a, std::uint32_t refId, std::uint64_t c, std::uint64_t d) {
  Core::CallGuard::Scope scope(g_spawnActor.guard);
  // The spawn control hears of the reference before the game's function runs, on the calling
  // thread.
  if (Control::Contract::SpawnControl* spawns = g_spawns.load(std::memory_order_acquire)) spawns->OnRefRespawned(refId);
  using Fn = std::uint64_t(GAME_CALL*)(std::uint64_t, std::uint32_t, std::uint64_t, std::uint64_t);
  auto game = reinterpret_cast<Fn>(g_spawnActor.Trampoline());
  return game != nullptr ? game(a, refId, c, d) : 0;
}

// The game's narrow standard string: 16 bytes inline or a pointer, then length and capacity.
std::string NarrowText(const void* s) {
  if (s == nullptr) return {};
  std::uint64_t length = 0, capacity = 0;
  std::memcpy(&length, static_cast<const std::uint8_t*>(s) + 16, 8);
  std::memcpy(&capacity, static_cast<const std::uint8_t*>(s) + 24, 8);
  const char* text = static_cast<const char*>(s);
  // A capacity of 15 leaves `text` on the object's own bytes; from 16 on, the first eight bytes
  // hold the address of the characters instead.
  if (capacity >= 16) std::memcpy(&text, s, sizeof text);
  return text != nullptr ? std::string(text, length) : std::string();
}

void GAME_CALL StringParamDetour(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3, std::uint64_t a4, std::uint64_t a5,
                                 std::uint64_t a6, const void* text) {
  Core::CallGuard::Scope scope(g_stringParam.guard);
  std::string value = NarrowText(text);
  if (value.empty()) value = "<empty>";
  // Each byte widened to one character, as the game's bytes are not UTF-8.
  Core::Log(Core::kLogDefault, "[StringParam] param7=\"{}\"", hly::U8(hly::WidenBytes(value)));
  using Fn = void(GAME_CALL*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                              const void*);
  if (auto game = reinterpret_cast<Fn>(g_stringParam.Trampoline())) game(a1, a2, a3, a4, a5, a6, text);
}

}  // namespace pairing_spawn

namespace SendCommandHook {
void Install() { pairing_spawn::g_sendCommand.Install(); }
void Uninstall() { pairing_spawn::g_sendCommand.Uninstall(); }
// Copies into a local first and accepts it only if the counter did not move: 4 before and 6 after
// means a command was written meanwhile, so the loop tries again. `out` is written from an
// accepted copy only.
bool CopyLastCapture(SpawnPairedActorCapture* out) {
  using namespace pairing_spawn;
  if (out == nullptr || !g_captured.load(std::memory_order_acquire)) return false;
  for (;;) {
    const std::uint32_t before = g_sequence.load(std::memory_order_acquire);
    // An odd counter means a write is in progress, so copying now would be wasted.
    if ((before & 1) != 0) continue;
    SpawnPairedActorCapture copy;
    std::memcpy(&copy, &g_capture, sizeof copy);
    // Keeps the second read of the counter from moving ahead of the copy, which would let a write
    // during the copy go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_sequence.load(std::memory_order_relaxed) == before) {
      *out = copy;
      return true;
    }
  }
}
Fn GetTrampoline() { return reinterpret_cast<Fn>(pairing_spawn::g_sendCommand.Trampoline()); }
}  // namespace SendCommandHook

namespace SpawnActorHook {
// The pointer is stored before the hook goes in, so the first detoured call already finds it. It
// is not owned: `spawns` must outlive the hook.
void Install(Control::Contract::SpawnControl& spawns) {
  pairing_spawn::g_spawns.store(&spawns, std::memory_order_release);
  pairing_spawn::g_spawnActor.Install();
}
void Uninstall() {
  pairing_spawn::g_spawnActor.Uninstall();
  // Cleared after the removal; should the jump have stayed in place, later calls read null and
  // skip the notice.
  pairing_spawn::g_spawns.store(nullptr, std::memory_order_release);
}
}  // namespace SpawnActorHook

namespace StringParamHook {
void Install() { pairing_spawn::g_stringParam.Install(); }
void Uninstall() { pairing_spawn::g_stringParam.Uninstall(); }
}  // namespace StringParamHook

}  // namespace Keel::Hooks
