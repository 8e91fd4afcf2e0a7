/*
 * Turns menu requests into jobs on the KSR gate and samples on a recurring job whether a character
 * menu is up. A request passes from the binding's function pointer to QueueOpen, which checks the
 * number, and then to KsrOpenMenu, which calls the game. The answer travels back through one
 * atomic byte, so asking for the state makes no engine call.
 */
#include "client/controls/CharacterCreatorControl.h"

#include <stdexcept>
#include <string>

#include "client/controls/KsrActors.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;
// Indexed by the CharacterMenu value, so the order must match the enum: Birthsign is 2 and picks
// 0x408. Both need extending together.
constexpr std::uint32_t kCreatorMenuCodes[] = {0x40C, 0x406, 0x408};
constexpr std::int32_t kCreatorMenuStateShown = 3;
constexpr Game::Field<std::int32_t> kCreatorMenuState{0x78};
const Game::GameFn<void*(std::uint32_t)> kCreatorGetMenuByType{Offsets::GetMenuByType};
const Game::GameFn<void*(void*)> kCreatorMenuStateRecord{Offsets::MenuStateRecord};
const Game::GameFn<void()> kCreatorOpenRaceSexMenu{Offsets::ShowRaceSexMenu};
const Game::GameFn<void(void*)> kCreatorOpenClassMenu{Offsets::ShowClassMenu};
const Game::GameFn<void()> kCreatorOpenBirthsignMenu{Offsets::ShowBirthsignMenu};
const Game::GameFn<void*(void*)> kCreatorPlayerClassForMenu{Offsets::PlayerClassForMenu};
const Game::GameFn<bool(void*)> kCreatorClassFormIsUsable{Offsets::ClassFormIsUsable};
const Game::GameFn<void*(void*)> kCreatorPlayerFallbackClass{Offsets::PlayerFallbackClass};

std::uint32_t CreatorMenuValue(CharacterMenu menu) { return static_cast<std::uint32_t>(menu); }
// Indexes without a bounds check; the menu value must be below 3, which QueueOpen ensures for
// managed requests.
bool CreatorMenuExists(CharacterMenu menu) { return kCreatorGetMenuByType(kCreatorMenuCodes[CreatorMenuValue(menu)]) != nullptr; }
}  // namespace

CharacterCreatorControl::CharacterCreatorControl(Core::KsrThreadGate& gate)
    : gate_(gate) {
  gate_.AddRecurring(jobs_.Job([](CharacterCreatorControl& self) { self.KsrSampleState(); }));
}

CharacterCreatorControl::~CharacterCreatorControl() = default;

// The lambdas capture nothing, so they convert to plain function pointers and get the control back
// through Context. That pointer is not owning: the control must outlive every use of the binding
// with it.
void CharacterCreatorControl::GetNativeBinding(NativeBinding& out) {
  out.Context = this;
  out.QueueOpen = [](void* context, std::uint32_t menu) {
    if (context != nullptr) static_cast<CharacterCreatorControl*>(context)->QueueOpen(menu);
  };
  out.GetStateFlag = [](void* context) {
    return context != nullptr && static_cast<CharacterCreatorControl*>(context)->GetStateFlag();
  };
}

void CharacterCreatorControl::QueueOpen(std::uint32_t menu) {
  if (menu >= std::size(kCreatorMenuCodes)) {
    Core::Log(Core::kLogDefault, "[CharacterCreator] Managed asked to open unknown menu {}", menu);
    return;
  }
  // The open job holds the owner block, not the control: a job still queued when the control goes runs empty.
  gate_.Enqueue(jobs_.Job([menu](CharacterCreatorControl& self) { self.KsrOpenMenu(static_cast<CharacterMenu>(menu)); }));
}

bool CharacterCreatorControl::IsMenuShown(CharacterMenu menu) {
  switch (menu) {
    case CharacterMenu::RaceSex:
    case CharacterMenu::Class:
      return CreatorMenuExists(menu);
    // Existence is not enough for this menu: it counts as shown only when its state record reads
    // 3.
    case CharacterMenu::Birthsign: {
      void* shown = kCreatorGetMenuByType(kCreatorMenuCodes[CreatorMenuValue(menu)]);
      if (shown == nullptr) return false;
      void* record = kCreatorMenuStateRecord(shown);
      return record != nullptr && kCreatorMenuState.Read(record) == kCreatorMenuStateShown;
    }
  }
  // Reached only by a value outside the enum, such as a bad cast.
  throw std::invalid_argument("Unknown CharacterMenu " + std::to_string(CreatorMenuValue(menu)));
}

void CharacterCreatorControl::KsrSampleState() {
  // With no game base the menu functions are not called, and the flag keeps its last value.
  if (Core::g_GameBase == 0) return;
  const bool shown = IsMenuShown(CharacterMenu::RaceSex) || IsMenuShown(CharacterMenu::Class) ||
                     IsMenuShown(CharacterMenu::Birthsign);
  menuShown_.exchange(shown ? 1 : 0);
}

void CharacterCreatorControl::KsrOpenMenu(CharacterMenu menu) {
  // For the birthsign menu mere existence blocks a second open, even while its state is not yet 3
  // and IsMenuShown would say false.
  const bool alreadyShown = menu == CharacterMenu::Birthsign ? CreatorMenuExists(menu) : IsMenuShown(menu);
  if (alreadyShown) {
    Core::Log(Core::kLogDefault, "[CharacterCreator] Open requested for menu {} while the game already shows it",
              CreatorMenuValue(menu));
    return;
  }
  void* player = KsrPlayerCharacter();
  if (player == nullptr) {
    Core::Log(Core::kLogDefault, "[CharacterCreator] Open requested before the player exists");
    return;
  }
  switch (menu) {
    case CharacterMenu::RaceSex:
      kCreatorOpenRaceSexMenu();
      break;
    case CharacterMenu::Birthsign:
      kCreatorOpenBirthsignMenu();
      break;
    case CharacterMenu::Class: {
      void* chosen = kCreatorPlayerClassForMenu(player);
      // The class menu needs a class form to start from; the fallback replaces a first choice the
      // game calls unusable.
      if (!kCreatorClassFormIsUsable(chosen)) chosen = kCreatorPlayerFallbackClass(player);
      kCreatorOpenClassMenu(chosen);
      break;
    }
  }
  // The open functions return nothing, so the menu lookup is the only sign of whether the call
  // worked.
  if (!IsMenuShown(menu)) {
    Core::Log(Core::kLogDefault, "[CharacterCreator] The game refused to open menu {}", CreatorMenuValue(menu));
  }
}

}  // namespace Keel::Control
