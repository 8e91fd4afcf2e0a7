/*
 * Redirects one CALL instruction in the game to Probe, which calls the engine's own function and
 * then ticks the gate. Install works out that function's address from the original bytes and
 * publishes it, with the gate, before it patches the site, either directly or through a small stub
 * nearby. Remove goes the other way: original bytes back first, then the gate dropped, then a wait
 * for frames still inside before the stub is freed. Everything is shared through g_state.
 */
#include "client/engine/ksr/KsrTickProbe.h"

#include <Windows.h>

#include <atomic>
#include <cstring>

#include "client/core/CallGuard.h"
#include "client/core/Log.h"
#include "client/core/ModulePin.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Core::KsrTickProbe {

namespace {

using Callee = void(GAME_CALL*)(void*, void*, void*, void*);

constexpr std::size_t kStubSize = 32;

// The five saved bytes are copied only while nothing is installed, so a second Install cannot keep
// the redirected CALL as the original. The gate and the callee are atomic because Probe reads them
// on the engine's thread.
struct State {
  std::atomic<KsrThreadGate*> gate{nullptr};
  bool installed = false;
  std::uint64_t site = 0;
  std::uint8_t saved[5] = {};
  std::atomic<Callee> callee{nullptr};
  void* stub = nullptr;
  CallGuard guard;
};
State g_state;

}  // namespace

// The scope counts this call for the wait in Remove. The engine's function runs first, so jobs see
// the state it leaves behind, and a null gate turns the probe into a plain pass-through.
void GAME_CALL Probe(void* a, void* b, void* c, void* d) {
  CallGuard::Scope scope(g_state.guard);
  if (Callee callee = g_state.callee.load(std::memory_order_acquire)) callee(a, b, c, d);
  if (KsrThreadGate* gate = g_state.gate.load(std::memory_order_acquire)) gate->OnKsrTick();
}

void Install(KsrThreadGate* gate) {
  g_state.gate.store(gate, std::memory_order_release);
  if (g_GameBase == 0) {
    Log(kLogError, "[KSR] Game base not initialized");
    return;
  }
  const std::uint64_t site = g_GameBase + Game::Offsets::KsrFrameCallSite;
  std::uint8_t bytes[5];
  std::memcpy(bytes, reinterpret_cast<const void*>(site), sizeof bytes);
  if (bytes[0] != 0xE8) {
    Log(kLogError, "[KSR] Expected CALL rel32 (E8) at exe+0x{:X} but found 0x{:X}", Game::Offsets::KsrFrameCallSite,
        bytes[0]);
    return;
  }
  if (!g_state.installed) {
    g_state.site = site;
    std::memcpy(g_state.saved, bytes, sizeof bytes);
  }
  // Installed already, the site calls the probe: the engine's callee is in the saved bytes.
  std::int32_t displacement = 0;
  std::memcpy(&displacement, (g_state.installed ? g_state.saved : bytes) + 1, 4);
  const std::uint64_t callSite = g_state.installed ? g_state.site : site;
  // A rel32 is signed and counts from the end of the five-byte CALL: a site at 0x1000 with
  // displacement -0x100 leads to 0x1000 + 5 - 0x100 = 0xF05.
  g_state.callee.store(reinterpret_cast<Callee>(callSite + 5 + static_cast<std::int64_t>(displacement)),
                       std::memory_order_release);
  const auto probe = reinterpret_cast<std::uint64_t>(&Probe);
  if (PatchCallRel32(site, probe)) {
    g_state.installed = true;
    Log(kLogDefault, "[KSR] Tick probe installed by patching callsite directly");
    return;
  }
  // A rel32 reaches about 2 GiB either way, so a probe further off needs a stub near the site that
  // holds its full 64-bit address. The stub jumps and does not call, so the probe returns straight
  // to the game. A stub from an earlier attempt is reused.
  if (g_state.stub == nullptr) {
    g_state.stub = AllocateNearStub(site, kStubSize);
    if (g_state.stub == nullptr) {
      Log(kLogError, "[KSR] Failed to allocate near stub");
      return;
    }
    // mov rax, imm64 (the probe); jmp rax
    std::uint8_t code[12] = {0x48, 0xB8};
    std::memcpy(code + 2, &probe, 8);
    code[10] = 0xFF;
    code[11] = 0xE0;
    std::memcpy(g_state.stub, code, sizeof code);
    FlushInstructionCache(GetCurrentProcess(), g_state.stub, sizeof code);
  }
  if (PatchCallRel32(site, reinterpret_cast<std::uint64_t>(g_state.stub))) {
    g_state.installed = true;
    Log(kLogDefault, "[KSR] Tick probe installed via near stub");
  } else {
    Log(kLogError, "[KSR] Failed to patch callsite to near stub");
  }
}

void Remove() {
  if (g_state.site != 0 && g_state.installed) {
    if (!PatchCode(reinterpret_cast<void*>(g_state.site), g_state.saved, sizeof g_state.saved)) {
      // The game still calls into us: keep the stub and the callee, drop the gate, and keep this
      // library mapped.
      Log(kLogError, "[KSR] Failed to restore the call site at exe+0x{:X}; the probe stays in place.",
          Game::Offsets::KsrFrameCallSite);
      g_state.gate.store(nullptr, std::memory_order_release);
      KeepModuleLoaded("The engine's frame call site could not be restored");
      return;
    }
    g_state.installed = false;
  }
  g_state.gate.store(nullptr, std::memory_order_release);
  // A frame may still be inside the stub or the probe.
  const bool quiet = g_state.guard.WaitQuiescent();
  if (!quiet) {
    Log(kLogError, "[KSR] Frames still running in the probe after removal{}", g_state.stub != nullptr ? "; the near stub is left allocated." : ".");
    // Those frames return through the probe.
    KeepModuleLoaded("Frames were still running in the tick probe after its removal");
  }
  if (g_state.stub != nullptr) {
    if (quiet) FreeNearStub(g_state.stub);
    g_state.stub = nullptr;
  }
  g_state.site = 0;
  g_state.callee.store(nullptr, std::memory_order_release);
}

void* NearStub() { return g_state.stub; }
bool Installed() { return g_state.installed; }

}  // namespace Keel::Core::KsrTickProbe

