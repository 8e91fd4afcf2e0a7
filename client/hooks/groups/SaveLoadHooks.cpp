/*
 * Detours the game's load, save and door functions. While UnrealLoadGame runs, a flag makes
 * BuildSavPath replace the path it built with the plug-in's world.sav, provided that file has
 * content. A save request becomes an event and goes no further, and a quick-load key press reaches
 * the game only if no event handler takes it. The two door detours look up a door's teleport
 * partner and check that it is still a form before they touch the pathing graph. Exceptions from
 * the plug-in's own steps are swallowed, so they do not unwind into the game.
 */
#include <Windows.h>

#include <Unreal/FString.hpp>
#include <Unreal/UObject.hpp>

#include <cstring>
#include <string>

#include "client/engine/game/GameOffsets.h"
#include "client/core/Log.h"
#include "client/managed/GameEvents.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/KsrForms.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/SaveLoad.h"
#include "client/managed/MappingBridge.h"

namespace Keel::Hooks {

namespace save_load {

constexpr std::uint64_t kBuildSavPath = Game::Offsets::BuildSavPath;
constexpr std::uint64_t kGetSaveDir = Game::Offsets::GetSaveDir;
constexpr std::uint64_t kCorvaleLoadGame = Game::Offsets::CorvaleLoadGame;
constexpr std::uint64_t kAddDoorToPathingGraph = Game::Offsets::AddDoorToPathingGraph;
constexpr std::uint64_t kKsrObjectRefDestructor = Game::Offsets::KsrObjectRefDestructor;
constexpr std::uint64_t kUnrealQuickLoadGame = Game::Offsets::UnrealQuickLoadGame;
constexpr std::uint64_t kUnrealLoadGame = Game::Offsets::UnrealLoadGame;
constexpr std::uint64_t kQuickLoadInputPressed = Game::Offsets::QuickLoadInput_Pressed;
constexpr std::uint64_t kCorvaleSaveGame = Game::Offsets::CorvaleSaveGame;
// Door pairs and the pathing graph.
constexpr std::uint64_t kTeleportPartnerSlot = Game::Offsets::TeleportPartnerSlot;
constexpr std::uint64_t kReferenceCreatorGlobal = Game::Offsets::ReferenceCreatorGlobal;
constexpr std::size_t kPathingEngineBusy = 0x1844;
constexpr std::uint64_t kRemoveDoorFromPathingGraph = Game::Offsets::RemoveDoorFromPathingGraph;

using FourFn = void*(GAME_CALL*)(void*, void*, void*, void*);
using LoadGameFn = std::uint32_t(GAME_CALL*)(void* owner, void* value, const char* saveName, std::uint32_t flags);
using OneRefFn = void(GAME_CALL*)(void* reference);
using TwoFn = void*(GAME_CALL*)(void*, void*);
using ThreeFn = void*(GAME_CALL*)(void*, void*, void*);
using SaveGameFn = std::uint32_t(GAME_CALL*)(void*, void*, const char* saveName);

FourFn g_buildSavPath = nullptr;
FourFn g_getSaveDir = nullptr;
LoadGameFn g_corvaleLoad = nullptr;
OneRefFn g_addDoor = nullptr;
OneRefFn g_destructor = nullptr;
TwoFn g_quickLoad = nullptr;
ThreeFn g_unrealLoad = nullptr;
OneRefFn g_quickLoadInput = nullptr;
SaveGameFn g_save = nullptr;
const HookContext* g_context = nullptr;

// True only while the game's Unreal-side load runs (game thread).
bool g_worldSaveRedirectActive = false;

// The result tells whether the event was taken, which QuickLoadInputPressed uses to decide if the
// game still acts. Without an event sink it is false, so the game goes on as usual.
template <typename Event>
bool Raise(const Event& event) {
  if (g_context->Events == nullptr) return false;
  return g_context->Events->NotifyEcsIfApplicableNoCtx(
      static_cast<std::uint32_t>(Hly::ECS::Registry::NativeComponentTypeId<Event>), &event);
}

// The game returns the address of the partner's slot. A null slot and a slot holding null both
// mean there is no partner.
void* PartnerOf(void* door) {
  using SlotFn = void**(GAME_CALL*)(void*);
  void** slot = reinterpret_cast<SlotFn>(Core::g_GameBase + kTeleportPartnerSlot)(door);
  return slot != nullptr ? *slot : nullptr;
}

// A partner whose table lies outside the game or that the form lookup no longer finds is freed memory.
bool IsLiveForm(void* partner) {
  // The first eight bytes of a form are its table pointer. This test comes first, so the form id
  // is read only from something that has a table of the game.
  std::uint64_t table;
  std::memcpy(&table, partner, sizeof table);
  if (!Core::IsInGameModule(table)) return false;
  // The lookup must return this very pointer: an id that now belongs to a form at another address
  // does not count.
  return Game::LookupForm(Game::FormIdOf(partner)) == partner;
}

// The game's function always runs, because the FString it built is the object whose contents are
// replaced. The caller gets the same pointer either way.
void* GAME_CALL BuildSavPath(void* a, void* b, void* c, void* d) {
  void* built = g_buildSavPath(a, b, c, d);
  if (!g_worldSaveRedirectActive || built == nullptr) return built;
  try {
    auto* path = static_cast<RC::Unreal::FString*>(built);
    hly::WString worldSave = GetPluginDirectory() + HLY_W("\\world.sav");
    const DWORD attributes = GetFileAttributesW(worldSave.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    // A missing or empty file gives 0 and one that cannot be opened or measured gives -1; both
    // fail the `size > 0` test, and the game's path stays.
    std::int64_t size = 0;
    if (exists) {
      // Sharing write access lets the open succeed while another handle has the file open for
      // writing.
      HANDLE file = CreateFileW(worldSave.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      LARGE_INTEGER bytes{};
      if (file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &bytes)) {
        size = bytes.QuadPart;
      } else {
        size = -1;
      }
      // Also reached when the file was opened but its size could not be read, so the handle does
      // not leak.
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    if (exists && size > 0) {
      *path = RC::Unreal::FString(worldSave.c_str());
    } else {
      Core::Log(Core::kLogWarning,
                "[BuildSavPathHook] World save missing or empty at '{}' (exists={}, size={}); not forcing load, keeping "
                "original path '{}'.",
                hly::U8(worldSave), exists, size, hly::U8(path->GetCharArray()));
    }
  } catch (...) {
    // The game keeps its own path.
  }
  return built;
}

void* GAME_CALL GetSaveDir(void* a, void* b, void* c, void* d) { return g_getSaveDir(a, b, c, d); }

std::uint32_t GAME_CALL CorvaleLoadGame(void* owner, void* value, const char* saveName, std::uint32_t flags) {
  // The spawn control hears of the load before it begins. A failure there does not stop the load.
  try {
    g_context->Controls.SpawnControl->OnSaveLoadStarted();
  } catch (...) {
  }
  return g_corvaleLoad(owner, value, saveName, flags);
}

// Only a door whose partner is no longer a form is held back. A null door, or one without a
// partner, goes to the game's function as before.
void GAME_CALL AddDoorToPathingGraph(void* door) {
  if (door != nullptr) {
    void* partner = PartnerOf(door);
    if (partner != nullptr && !IsLiveForm(partner)) {
      Core::Log(Core::kLogWarning,
                "[DoorPathing] door 0x{:08X} stays out of the pathing graph, its teleport partner at 0x{:X} is no "
                "longer a form",
                Game::FormIdOf(door), reinterpret_cast<std::uintptr_t>(partner));
      return;
    }
  }
  g_addDoor(door);
}

// The pair has to leave the graph before g_destructor runs, while the door can still be asked for
// its partner and its form id.
void GAME_CALL KsrObjectRefDestructor(void* reference) {
  void* engine = *reinterpret_cast<void**>(Core::g_GameBase + kReferenceCreatorGlobal);
  // The engine pointer is tested before its byte is read, and the removal is made only while that
  // byte is 0.
  if (reference != nullptr && engine != nullptr && static_cast<std::uint8_t*>(engine)[kPathingEngineBusy] == 0) {
    void* partner = PartnerOf(reference);
    if (partner != nullptr && IsLiveForm(partner)) {
      reinterpret_cast<OneRefFn>(Core::g_GameBase + kRemoveDoorFromPathingGraph)(reference);
      Core::Log(Core::kLogNormal, "[DoorPathing] door 0x{:08X} destroyed, its pair with 0x{:08X} left the pathing graph",
                Game::FormIdOf(reference), Game::FormIdOf(partner));
    }
  }
  g_destructor(reference);
}

void* GAME_CALL UnrealQuickLoadGame(void* a, void* b) {
  Core::Log(Core::kLogNormal, "[UnrealQuickLoadGame] UnrealQuickLoadGame called");
  return g_quickLoad(a, b);
}

void* GAME_CALL UnrealLoadGame(void* a, void* b, void* c) {
  // Raised before the game's load, since BuildSavPath reads it during that call. It must drop
  // again on every way out, or later path requests would be redirected as well.
  g_worldSaveRedirectActive = true;
  try {
    // Listeners get the event before the game's load starts, not after it is done.
    Raise(GameEvents::GameLoadedEvent{});
  } catch (...) {
  }
  void* result;
  try {
    result = g_unrealLoad(a, b, c);
  } catch (...) {
    // The flag is lowered here too, and the exception then goes on to the caller.
    g_worldSaveRedirectActive = false;
    throw;
  }
  g_worldSaveRedirectActive = false;
  return result;
}

// Offers the key press as a rebirth event for the controller's pawn first. If the event is taken,
// the game's quick load does not run; if it is not, or if raising it throws, `taken` stays false
// and the game handles the key.
void GAME_CALL QuickLoadInputPressed(void* controller) {
  bool taken = false;
  try {
    GameEvents::CharacterRebirthEvent rebirth{};
    rebirth.Pawn = g_context->Controls.Possession->GetPossessedPawn(static_cast<Control::UObject*>(controller));
    taken = Raise(rebirth);
  } catch (...) {
  }
  if (taken) {
    Core::Log(Core::kLogNormal, "[QuickLoadInput_Pressed] QuickLoadInput_Pressed called but ignored.");
    return;
  }
  Core::Log(Core::kLogNormal, "[QuickLoadInput_Pressed] QuickLoadInput_Pressed called.");
  g_quickLoadInput(controller);
}

// The shared world decides saves: the older engine's own save never runs.
std::uint32_t GAME_CALL CorvaleSaveGame(void*, void*, const char*) {
  try {
    GameEvents::GameSaveRequestedEvent request{};
    Raise(request);
  } catch (...) {
  }
  // The caller gets 0 whether or not the event was taken.
  return 0;
}

}  // namespace save_load

// Takes the path of the module that contains this function and cuts the last two parts, so
// C:\\Game\\Mod\\bin\\plugin.dll gives C:\\Game\\Mod. The result has no trailing separator and is
// empty if the module is not found.
hly::WString GetPluginDirectory() {
  HMODULE module = nullptr;
  // The module is found from this function's own address, so its file name does not matter. The
  // reference count is left alone, so there is nothing to release.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&GetPluginDirectory), &module)) {
    return {};
  }
  hly_wchar buffer[260] = {};
  const DWORD length = GetModuleFileNameW(module, buffer, 260);
  hly::WString path(buffer, length);
  // The first pass drops the file name, the second its folder. A path that runs out of separators
  // ends up empty.
  for (int i = 0; i < 2; ++i) {
    const auto cut = path.find_last_of(HLY_W("\\/"));
    path = cut == hly::WString::npos ? hly::WString() : path.substr(0, cut);
  }
  return path;
}

HookGroup MakeSaveLoadHooks(const HookContext& context) {
  namespace sl = save_load;
  // Set before the hooks are registered, because the detours use it without a null test; it must
  // outlive them.
  sl::g_context = &context;
  HookGroup group;
  group.AddDetourHook<&sl::BuildSavPath>(sl::kBuildSavPath, &sl::g_buildSavPath, HLY_W("BuildSavPath"), true);
  group.AddDetourHook<&sl::GetSaveDir>(sl::kGetSaveDir, &sl::g_getSaveDir, HLY_W("GetSaveDir"), true);
  group.AddDetourHook<&sl::CorvaleLoadGame>(sl::kCorvaleLoadGame, &sl::g_corvaleLoad, HLY_W("CorvaleLoadGame"), true);
  group.AddDetourHook<&sl::AddDoorToPathingGraph>(sl::kAddDoorToPathingGraph, &sl::g_addDoor,
                                                  HLY_W("AddDoorToPathingGraph"), true);
  group.AddDetourHook<&sl::KsrObjectRefDestructor>(sl::kKsrObjectRefDestructor, &sl::g_destructor,
                                                   HLY_W("KsrObjectRefDestructor"), true);
  group.AddDetourHook<&sl::UnrealQuickLoadGame>(sl::kUnrealQuickLoadGame, &sl::g_quickLoad,
                                                HLY_W("UnrealQuickLoadGame"), true);
  group.AddDetourHook<&sl::UnrealLoadGame>(sl::kUnrealLoadGame, &sl::g_unrealLoad, HLY_W("UnrealLoadGame"), true);
  group.AddDetourHook<&sl::QuickLoadInputPressed>(sl::kQuickLoadInputPressed, &sl::g_quickLoadInput,
                                                  HLY_W("QuickLoadInput_Pressed"), true);
  group.AddDetourHook<&sl::CorvaleSaveGame>(sl::kCorvaleSaveGame, &sl::g_save, HLY_W("CorvaleSaveGame"), true);
  return group;
}

}  // namespace Keel::Hooks
