// Reports the potions and ingredients the local player consumes (KSR thread): the game's own use
// runs first, then the managed client hears of it.
#pragma once

#include <cstdint>

#include "client/engine/detours/SingleDetour.h"
#include "hly/platform.h"

namespace Keel::GameEvents {
class NativeMappedEventManager;
}

namespace Keel::Hooks {

class ItemUseHook {
 public:
  // `events` null: nothing is raised.
  explicit ItemUseHook(GameEvents::NativeMappedEventManager* events);
  ~ItemUseHook();
  ItemUseHook(const ItemUseHook&) = delete;
  ItemUseHook& operator=(const ItemUseHook&) = delete;

  void Install();
  void Uninstall();

 private:
  static std::uint64_t GAME_CALL DrinkPotion(void* actor, void* form, void* third, std::uint32_t fourth);
  static std::uint64_t GAME_CALL EatIngredient(void* actor, void* form, void* third, std::uint32_t fourth);
  static std::uint64_t Use(bool ingredient, void* actor, void* form, void* third, std::uint32_t fourth);
  static void Report(bool ingredient, void* actor, void* form, std::uint32_t fourth);

  GameEvents::NativeMappedEventManager* events_;
  SingleDetour drink_;
  SingleDetour eat_;
};

}  // namespace Keel::Hooks
