// From the main menu into the shared world: make sure the world save exists, give the game's save
// list an entry it can load, wait for Continue, continue into that entry and wait for gameplay. The
// game's save and load hooks point every load at the world save; this only starts one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/snippets/agent/AgentConsole.h"
#include "client/snippets/agent/AgentNames.h"
#include "hly/text.h"

namespace Brig::Unreal {
class UFunctionCaller;
}

namespace Keel::GameAgent {

inline constexpr double ContinueOfferLimitSeconds = 120.0;
inline constexpr double GameplayStartLimitSeconds = 150.0;
inline constexpr std::size_t SaveListEntrySize = 184;
// The save-list key and the name handed to the game.
inline constexpr const hly_wchar* DefaultWorldEntryName = HLY_W("Halyard default world");

// A regular file (no folder, link or junction) with at least one byte.
bool IsPresentFile(const hly::WString& path);
// The mod folder's "world.sav"; else the deployed "default_world.sav" copied over it; else none.
// std::runtime_error "copy_file: ..." naming both paths when the copy fails.
std::optional<hly::WString> FindWorldSave(const hly::WString& modFolder, const hly::WString& deployedFolder);

// Whether the main menu offers Continue now (its view model's GetContinueVisibility). Game thread.
bool ContinueOffered(Brig::Unreal::UFunctionCaller& functions);
// The save-list entry of the default world, found (letter case aside) or added, and written; then
// the game's quick load of it. std::runtime_error with the reason when the save system, its list or
// the list's map is missing or inconsistent. Game thread.
void ContinueIntoDefaultWorld();

// The world save of the mod folder (or the default from its "dlls" folder), then the continue into
// it; the world save's path. std::runtime_error naming both paths when there is neither.
hly::WString ContinueIntoWorldSave(const hly::WString& modFolder);

struct EnterHooks {
  std::function<std::int64_t()> NowNs;  // monotonic
  std::function<bool()> IsLoading;
  std::function<bool()> IsInGameplay;
  std::function<bool()> ContinueOffered;
  // The world save found or made, then the continue into it; the world save's path.
  std::function<hly::WString()> Continue;
  std::function<std::shared_ptr<LocationJob>()> ReadLocation;
  std::function<DisplayNameCache()> NewNames;
};

class EnterGameplaySession {
 public:
  explicit EnterGameplaySession(EnterHooks hooks) : hooks_(std::move(hooks)) {}

  // One step; the result text once done. Failures are raised with their sentence.
  std::optional<std::string> Tick();

 private:
  bool InGameplay() const { return !hooks_.IsLoading() && hooks_.IsInGameplay(); }
  double SecondsSince(std::int64_t start) const { return static_cast<double>(hooks_.NowNs() - start) / 1e9; }

  enum class Stage { Start, Continue, Gameplay, Location };
  EnterHooks hooks_;
  Stage stage_ = Stage::Start;
  std::int64_t since_ = 0;
  hly::WString worldSave_;
  std::shared_ptr<LocationJob> location_;
};

}  // namespace Keel::GameAgent
