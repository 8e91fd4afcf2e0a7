/*
 * Takes the game from the main menu into a world save and reports where the player then is.
 * EnterGameplaySession is ticked until it has a text: it waits for the menu to offer Continue,
 * starts the load, waits for gameplay and then for a location read. Its hooks supply clock, game
 * state and actions; the Continue hook is meant to lead to ContinueIntoWorldSave, which makes sure
 * of a save file, writes an entry into the game's save list and calls the game's quick load with
 * that entry's name.
 */
#include "client/snippets/agent/EnterGameplay.h"

#include <Windows.h>
// Ahead of the SDK's headers: their assertion macro `check` would rewrite {fmt}'s members.
#include <fmt/format.h>

#include <Unreal/FProperty.hpp>
#include <Unreal/FScriptArray.hpp>
#include <Unreal/FString.hpp>
#include <Unreal/FText.hpp>
#include <Unreal/Property/FMapProperty.hpp>
#include <Unreal/Property/FStrProperty.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectGlobals.hpp>


#include <cstring>
#include <stdexcept>
#include <vector>

#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/snippets/agent/EngineCalls.h"
#include "hly/platform.h"

namespace Keel::GameAgent {

namespace {

using RC::Unreal::FMapProperty;
using RC::Unreal::FString;
using RC::Unreal::FText;
using RC::Unreal::UObject;

// The written fields of a save-list entry in the supported game build.
constexpr std::size_t kEntryName = 0;
// These are byte offsets into a raw entry and hold for one layout only; ContinueIntoDefaultWorld
// compares the entry's size with SaveListEntrySize before it uses them.
constexpr std::size_t kEntryTitle = 40;
constexpr std::size_t kEntrySaveName = 128;

// Folds only A to Z. The loop stops at the first end of either name, and the last comparison is
// true only if both ended there: "Abc" against "abcd" stops at 0 against 'd' and is no match.
bool SameEntryName(const hly_wchar* a, const hly_wchar* b) {
  const auto lower = [](hly_wchar c) { return c >= HLY_W('A') && c <= HLY_W('Z') ? static_cast<hly_wchar>(c + 32) : c; };
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

// The value of the pair whose FString key is `key` (letter case aside), added with a zeroed value
// (the entry's default) when the map has none.
std::uint8_t* FindOrAddEntry(FMapProperty* property, void* container) {
  // Checked before the walk: a count that is negative or above the capacity means that this memory
  // is not a sound array, and walking it would read out of bounds.
  const Brig::Unreal::ScriptArrayData& elements = Brig::Unreal::ScriptMapAt(property, container)->Pairs.Elements.Data;
  if (elements.ArrayNum < 0 || elements.ArrayNum > elements.ArrayMax) {
    throw std::runtime_error("Array failed invariants check, ArrayNum exceeds ArrayMax.");
  }
  std::uint8_t* found = nullptr;
  Brig::Unreal::FMapAccessor::ForEachPair(property, container, [&found](void* key, void* value) {
    const FString& name = *static_cast<const FString*>(key);
    // The walk is not cut short at a match, so the null test is what makes the first match win.
    if (found == nullptr && SameEntryName(name.GetCharArray(), DefaultWorldEntryName)) found = static_cast<std::uint8_t*>(value);
  });
  if (found != nullptr) return found;
  return static_cast<std::uint8_t*>(Brig::Unreal::FMapAccessor::AddPair(property, container, [](void* key, void* value) {
    (void)value;  // the entry's default, as initialized
    *static_cast<FString*>(key) = FString(DefaultWorldEntryName);
  }));
}

std::string NarrowPath(const hly::WString& path) { return hly::Utf16ToUtf8(path); }

}  // namespace

// True only for a plain file that can be opened and holds at least one byte; folders and reparse
// points are refused. Write sharing lets the check succeed while another process has the file open
// for writing.
bool IsPresentFile(const hly::WString& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(file, &size) != 0;
  CloseHandle(file);
  return sized && size.QuadPart > 0;
}

// The world save in the mod folder wins. Without it the deployed default is copied to that place,
// and the copy's path is returned, so the next call finds the copy first and leaves it alone.
std::optional<hly::WString> FindWorldSave(const hly::WString& modFolder, const hly::WString& deployedFolder) {
  const hly::WString worldSave = modFolder + HLY_W("\\world.sav");
  if (IsPresentFile(worldSave)) return worldSave;
  const hly::WString deployed = deployedFolder + HLY_W("\\default_world.sav");
  if (!IsPresentFile(deployed)) return std::nullopt;
  // FALSE lets the copy replace an existing file, which matters for an empty world.sav:
  // IsPresentFile rejects it, yet it is in the way.
  if (CopyFileW(deployed.c_str(), worldSave.c_str(), FALSE) == 0) {
    throw std::runtime_error(fmt::format("copy_file: error {}: \"{}\", \"{}\"", GetLastError(), NarrowPath(deployed),
                                         NarrowPath(worldSave)));
  }
  return worldSave;
}

bool ContinueOffered(Brig::Unreal::UFunctionCaller& functions) {
  UObject* menu = RC::Unreal::UObjectGlobals::FindFirstOf(HLY_W("VMainMenuViewModel"));
  if (menu == nullptr) return false;
  RC::Unreal::UFunction* visibility = functions.FindFunction(menu, HLY_W("GetContinueVisibility"));
  if (visibility == nullptr) return false;
  // At least one byte, so that parms[0] exists even if the function reports a parameter size of 0.
  std::vector<std::uint8_t> parms(std::max<std::size_t>(visibility->GetParmsSize(), 1), 0);
  if (!InvokeCatching(menu, visibility, parms.data())) return false;
  return parms[0] != 0;
}

void ContinueIntoDefaultWorld() {
  UObject* saveSystem = RC::Unreal::UObjectGlobals::FindFirstOf(HLY_W("VPlinthSaveSystem"));
  if (saveSystem == nullptr) throw std::runtime_error("The game's save system was not found.");
  auto** metaData = saveSystem->GetValuePtrByPropertyNameInChain<UObject*>(HLY_W("PlinthSaveMetaData"));
  if (metaData == nullptr || *metaData == nullptr) {
    throw std::runtime_error("The game's save list (VPlinthSaveSystem::PlinthSaveMetaData) was not found.");
  }
  UObject* saveList = *metaData;
  auto* details = static_cast<FMapProperty*>(saveList->GetPropertyByNameInChain(HLY_W("AllSavesDetails")));
  // Only a map of FString to an entry of the known size is written.
  if (details == nullptr || !details->IsA(FMapProperty::StaticClass()) || details->GetKeyProp() == nullptr ||
      !details->GetKeyProp()->IsA(RC::Unreal::FStrProperty::StaticClass()) || details->GetValueProp() == nullptr ||
      details->GetValueProp()->GetElementSize() != static_cast<std::int32_t>(SaveListEntrySize)) {
    throw std::runtime_error("The game's save list has no AllSavesDetails.");
  }
  // Points into the map's own storage, so the fields are filled in at once, before anything else
  // can change the map.
  std::uint8_t* entry = FindOrAddEntry(details, saveList);
  *reinterpret_cast<FString*>(entry + kEntryName) = FString(DefaultWorldEntryName);
  *reinterpret_cast<FString*>(entry + kEntrySaveName) = FString(DefaultWorldEntryName);
  auto* title = reinterpret_cast<FText*>(entry + kEntryTitle);
  // Only an entry without text gets this title; one that already has a title keeps it.
  if (title->Data == nullptr) *title = FText(HLY_W("Halyard"));

  // Passed by address, so it has to live until the quick load returns.
  FString name(DefaultWorldEntryName);
  using QuickLoadFn = void*(GAME_CALL*)(void* saveSystem, FString* saveName);
  reinterpret_cast<QuickLoadFn>(Core::g_GameBase + Game::Offsets::UnrealQuickLoadGame)(saveSystem, &name);
}

hly::WString ContinueIntoWorldSave(const hly::WString& modFolder) {
  const hly::WString deployedFolder = modFolder + HLY_W("\\dlls");
  const std::optional<hly::WString> worldSave = FindWorldSave(modFolder, deployedFolder);
  // Nothing in the game has been touched yet at this point, so a missing save leaves the main menu
  // as it was.
  if (!worldSave) {
    throw std::runtime_error(fmt::format("No world save to enter gameplay with: neither the server's {} nor the deployed {}.",
                                         NarrowPath(modFolder + HLY_W("\\world.sav")),
                                         NarrowPath(deployedFolder + HLY_W("\\default_world.sav"))));
  }
  ContinueIntoDefaultWorld();
  return *worldSave;
}

// Each stage prepares the next and falls through to it, so stages that are already satisfied cost
// no extra tick. An empty result means call again; a text ends the session, and a passed limit
// throws.
std::optional<std::string> EnterGameplaySession::Tick() {
  switch (stage_) {
    case Stage::Start:
      if (InGameplay()) return std::string("Already in gameplay.");
      since_ = hooks_.NowNs();
      stage_ = Stage::Continue;
      [[fallthrough]];
    case Stage::Continue:
      if (!hooks_.ContinueOffered()) {
        if (SecondsSince(since_) > ContinueOfferLimitSeconds) {
          throw std::runtime_error("The main menu did not offer Continue within 120 s.");
        }
        return std::nullopt;
      }
      worldSave_ = hooks_.Continue();
      // The clock starts again here, so a long wait for the menu takes nothing from the time
      // allowed for the load.
      since_ = hooks_.NowNs();
      stage_ = Stage::Gameplay;
      [[fallthrough]];
    case Stage::Gameplay:
      if (!InGameplay()) {
        if (SecondsSince(since_) > GameplayStartLimitSeconds) {
          throw std::runtime_error("Gameplay did not start within 150 s of continuing.");
        }
        return std::nullopt;
      }
      // The stage changes right after this, so the read is queued only once.
      location_ = hooks_.ReadLocation();
      stage_ = Stage::Location;
      [[fallthrough]];
    case Stage::Location: {
      if (!location_->Done.load()) return std::nullopt;
      // Moved out of the session first, as Take empties the job and may throw.
      const std::shared_ptr<LocationJob> job = std::move(location_);
      const std::optional<WorldSnapshot> snapshot = job->Take();
      DisplayNameCache names = hooks_.NewNames();
      // An empty snapshot is no failure here: gameplay has begun, and only the place is still
      // unknown.
      return fmt::format("In gameplay from the world save {}; the player is in {}.", hly::Utf16ToUtf8(worldSave_),
                         snapshot ? PlaceDescription(snapshot->Cell, names) : std::string("no cell yet"));
    }
  }
  return std::nullopt;
}

}  // namespace Keel::GameAgent
