#include "client/hooks/ItemUseHook.h"

#include <Unreal/UObject.hpp>

#include <atomic>
#include <cstring>
#include <string>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/game/OlderEngineData.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/managed/GameEvents.h"
#include "client/managed/MappingBridge.h"
#include "client/managed/NativeComponentRegistry.h"

namespace Keel::Hooks {

namespace item_use {

constexpr std::size_t kUsedNameText = 0x08;
constexpr std::size_t kUsedNameLength = 0x10;
constexpr std::uint32_t kUsedFirstDynamicId = 0xFF000000u;

std::atomic<ItemUseHook*> g_hook{nullptr};
SingleDetour* g_drink = nullptr;
SingleDetour* g_eat = nullptr;
const ::Keel::Game::GameGlobal<void*> kUsePlayer{Game::Offsets::PlayerCharacter};

std::string UsedFormName(void* form) {
  void* component = ::Keel::Game::GetFormNameComponent(form);
  const char* text = component != nullptr ? Game::Read<const char*>(component, kUsedNameText) : nullptr;
  const std::uint16_t length = component != nullptr ? Game::Read<std::uint16_t>(component, kUsedNameLength) : 0;
  if (text == nullptr || length == 0) return "<no name>";
  return std::string(text, length);
}

}  // namespace item_use

using namespace item_use;

ItemUseHook::ItemUseHook(GameEvents::NativeMappedEventManager* events)
    : events_(events),
      drink_("[ItemUseHook]", Game::Offsets::DrinkPotion, reinterpret_cast<std::uintptr_t>(&DrinkPotion),
             {"[ItemUseHook] Game base not initialized.", "[ItemUseHook] Hooked DrinkPotion at 0x{:X}.",
              "[ItemUseHook] Failed to hook DrinkPotion at 0x{:X}.", false}),
      eat_("[ItemUseHook]", Game::Offsets::EatIngredient, reinterpret_cast<std::uintptr_t>(&EatIngredient),
           {"[ItemUseHook] Game base not initialized.", "[ItemUseHook] Hooked EatIngredient at 0x{:X}.",
            "[ItemUseHook] Failed to hook EatIngredient at 0x{:X}.", false}) {
  g_drink = &drink_;
  g_eat = &eat_;
  g_hook.store(this);
}

ItemUseHook::~ItemUseHook() {
  g_hook.store(nullptr);
  Uninstall();
}

void ItemUseHook::Install() {
  if (Core::g_GameBase == 0) {
    Core::Log(Core::kLogError, "[ItemUseHook] Game base not initialized.");
    return;
  }
  drink_.Install();
  eat_.Install();
}

void ItemUseHook::Uninstall() {
  drink_.Uninstall();
  eat_.Uninstall();
}

// The consume record is the item hooks' own registration, made when the plug-in loads.
const bool kConsumeEventRegistered = [] {
  Hly::ECS::Registry::NativeComponentRegistry::Instance().RegisterCppComponent<GameEvents::PlayerConsumeEvent>(
      HLY_W("PlayerConsumeEvent"), HLY_W("CorvaleMpClientMod.GameEvents.PlayerConsumeEvent, CorvaleMpClientMod"));
  return true;
}();

void ItemUseHook::Report(bool ingredient, void* actor, void* form, std::uint32_t fourth) {
  if ((fourth & 0xFF) != 0 || actor == nullptr || actor != *kUsePlayer) return;
  const std::uint32_t formId = Game::FormIdOrZero(form);
  Core::Log(Core::kLogDefault, "[ItemUse] {} formId=0x{:08X} dynamic={} name='{}'", ingredient ? "EAT" : "DRINK", formId,
            formId >= kUsedFirstDynamicId ? "YES" : "no", UsedFormName(form));
  ItemUseHook* self = g_hook.load();
  (void)kConsumeEventRegistered;
  // Until the start-up check gave the record its id, -1 would reach the managed client as a type.
  if (formId == 0 || self == nullptr || self->events_ == nullptr ||
      Hly::ECS::Registry::NativeComponentTypeId<GameEvents::PlayerConsumeEvent> < 0) {
    return;
  }
  RC::Unreal::UObject* pawn = Hly::State::GetLocalPlayerPawn();
  if (pawn == nullptr) return;
  GameEvents::PlayerConsumeEvent event{};
  event.Pawn = pawn;
  event.FormId = formId;
  event.IsIngredient = ingredient ? 1 : 0;
  self->events_->NotifyEcsIfApplicable(
      static_cast<std::uint32_t>(Hly::ECS::Registry::NativeComponentTypeId<GameEvents::PlayerConsumeEvent>), &event,
      pawn);
}

// The game's use runs first; its result is returned whatever the report does.
std::uint64_t ItemUseHook::Use(bool ingredient, void* actor, void* form, void* third, std::uint32_t fourth) {
  SingleDetour* detour = ingredient ? g_eat : g_drink;
  Core::CallGuard::Scope scope(detour->guard);
  using Fn = std::uint64_t(GAME_CALL*)(void*, void*, void*, std::uint32_t);
  auto trampoline = reinterpret_cast<Fn>(detour->Trampoline());
  const std::uint64_t result = trampoline != nullptr ? trampoline(actor, form, third, fourth) : 0;
  try {
    Report(ingredient, actor, form, fourth);
  } catch (...) {
    // Never into the game's code.
  }
  return result;
}

std::uint64_t GAME_CALL ItemUseHook::DrinkPotion(void* actor, void* form, void* third, std::uint32_t fourth) {
  return Use(false, actor, form, third, fourth);
}
std::uint64_t GAME_CALL ItemUseHook::EatIngredient(void* actor, void* form, void* third, std::uint32_t fourth) {
  return Use(true, actor, form, third, fourth);
}

}  // namespace Keel::Hooks
