// A minimal native mod for the loader's self-test: the export contract, a tick callback, a key
// binding, a hand-off record of its own, and a switch to leave a registration behind. Its tick
// callback outlives the uninstall (the loader cannot remove it), so the uninstall pins the copy
// unless told not to.
#include <Mod/CppUserModBase.hpp>
#include <Unreal/Hooks.hpp>
#include <Unreal/UEngine.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>

#include <Windows.h>

#include <cstring>

#define MOD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int g_ticks = 0;
std::uint32_t g_generation = 0;  // carried through the record
bool g_leaveCallback = false;
bool g_pin = true;
bool g_uninstalled = false;
int g_lateTicks = 0;  // ticks that reached the callback after the uninstall
int g_keys = 0;

class TestMod : public RC::CppUserModBase {
 public:
  explicit TestMod(std::uint32_t generation) { g_generation = generation; }
  void on_program_start() override {
    RC::Unreal::Hook::RegisterEngineTickPostCallback([](RC::Unreal::UEngine*, float) {
      ++(g_uninstalled ? g_lateTicks : g_ticks);
    });
    register_keydown_event(RC::Input::F5, [] { ++g_keys; });
    if (g_leaveCallback) {
      RC::Unreal::Hook::RegisterProcessEventPreCallback([](RC::Unreal::UObject*, RC::Unreal::UFunction*, void*) {});
    }
  }
};

}  // namespace

MOD_EXPORT RC::CppUserModBase* start_mod() { return new TestMod(1); }
MOD_EXPORT RC::CppUserModBase* start_mod_with_handoff(const void* state, std::int32_t size) {
  std::uint32_t generation = 1;
  if (size == 4) std::memcpy(&generation, state, 4);
  return new TestMod(generation + 1);
}
MOD_EXPORT std::uint32_t save_mod_state(void* buffer, std::uint32_t capacity) {
  if (buffer != nullptr && capacity >= 4) std::memcpy(buffer, &g_generation, 4);
  return 4;
}
MOD_EXPORT bool is_restore_after_load_complete() { return g_ticks >= 1; }
MOD_EXPORT void begin_cleanup_before_unload() {}
MOD_EXPORT bool is_cleanup_before_unload_complete() { return true; }
MOD_EXPORT void uninstall_mod(RC::CppUserModBase* mod) {
  delete mod;
  g_uninstalled = true;
  if (g_pin) {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&uninstall_mod), &self);
  }
}

MOD_EXPORT int test_mod_ticks() { return g_ticks; }
MOD_EXPORT int test_mod_late_ticks() { return g_lateTicks; }
MOD_EXPORT int test_mod_keys() { return g_keys; }
MOD_EXPORT std::uint32_t test_mod_generation() { return g_generation; }
MOD_EXPORT void test_mod_leave_callback(bool on) { g_leaveCallback = on; }
MOD_EXPORT void test_mod_pin(bool on) { g_pin = on; }
