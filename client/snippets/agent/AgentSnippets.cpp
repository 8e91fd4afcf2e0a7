// The game agent's task snippets: reports that read the older engine's world through one
// engine-thread job each and answer in JSON.
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "client/controls/GameText.h"
#include "client/core/snippets/SnippetRegistry.h"
#include "client/engine/detours/PlayerNicknames.h"
#include "client/hooks/ConsoleCapture.h"
#include "client/hooks/SaveLoad.h"
#include "client/plugin/DependencyContainer.h"
#include "client/snippets/agent/AgentConsole.h"
#include "client/snippets/agent/AgentLook.h"
#include "client/snippets/agent/AgentMove.h"
#include "client/snippets/agent/AgentReports.h"
#include "client/snippets/agent/AgentTasks.h"
#include "client/snippets/agent/EngineCalls.h"
#include "client/snippets/agent/EnterGameplay.h"
#include "hly/text.h"

namespace Keel::GameAgent {
namespace {

using SnippetRuntime::NextTick;
using SnippetRuntime::SnippetTask;

// Display names through the game's own texts.
DisplayNameCache NewNameCache() {
  // Returned by value, so each report or session gets a cache of its own and no name resolved for
  // one is carried over to the next.
  return DisplayNameCache([](const std::string& key) { return Control::ResolveGameText(key.c_str()); });
}

// A missing root or flow control counts as Loading, the same answer RequireGameplay gives, so
// callers need no case for it. Loading is asked before gameplay, so MainMenu means neither loading
// nor in gameplay, and the menu code is asked for only once gameplay is certain.
AgentState CurrentState() {
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  Control::Contract::GameFlowControl* flow = root != nullptr ? root->HookContext.Controls.GameFlowControl : nullptr;
  if (flow == nullptr || flow->IsLoading()) return AgentState::Loading;
  if (!flow->IsInGameplay()) return AgentState::MainMenu;
  return GetOpenMenuCode() != 0 ? AgentState::InGameplayWithMenu : AgentState::InGameplay;
}

// The controller's yaw, read through the root's caller; none while the root or the controller is missing.
std::optional<double> ViewYaw() {
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  if (root == nullptr) return std::nullopt;
  const ViewRotation rotation = GetControlRotation(root->FunctionCaller);
  // A failed read leaves Yaw at 0, which would pass for a real facing; the empty optional keeps
  // the two apart.
  return rotation.Ok ? std::optional<double>(rotation.Yaw) : std::nullopt;
}

SnippetTask<hly::WString> GameState(std::stop_token stop) {
  const AgentState state = CurrentState();
  // Both states are answered on the spot, so no engine job is queued while there may be no world
  // to read.
  if (state == AgentState::Loading || state == AgentState::MainMenu) {
    co_return hly::Utf8ToUtf16(GameStateWithoutWorld(state));
  }
  // The read runs on the gate's thread while this task gives up its turn tick by tick. Waiting in
  // a blocking way would hold up the thread that resumes the task.
  const auto job = OnKsr([] { return ReadWorldSnapshot(ObjectScanRadius); });
  while (!job->Done.load()) co_await NextTick(stop);
  // An exception from the read comes out of Take and fails the task; an empty snapshot is no
  // failure and becomes the "no cell" answer.
  const std::optional<WorldSnapshot> snapshot = job->Take();
  DisplayNameCache names = NewNameCache();
  // Menu code and yaw are read after the wait and so belong to this tick, while the positions are
  // as old as the snapshot. The state found at the top only chose the branch: a menu opened during
  // the wait shows up here.
  co_return hly::Utf8ToUtf16(GameStateJson(snapshot, GetOpenMenuCode(), ViewYaw(), names));
}

// A missing root is passed on as a null flow control, which RequireGameplay reports as loading.
void RequireGameplayNow(bool allowMenu) {
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  RequireGameplay(root != nullptr ? root->HookContext.Controls.GameFlowControl : nullptr, allowMenu);
}

// The view is turned through the root's caller, taken anew after the read: the root may have gone
// while the task waited.
std::string LookNow(const Point& player, const Point& target, const std::string& label) {
  // Access is a local of this plain function and not of the calling tasks, so it is released
  // before they return and is not held across a co_await.
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  if (root == nullptr) throw std::runtime_error("The player's view could not be turned.");
  return LookAt(root->FunctionCaller, player, target, label);
}

// The name is taken by value because the coroutine's frame has to own it: it is used after the
// first co_await, when the caller's argument may be gone.
SnippetTask<hly::WString> LookAtObject(hly::WString name, std::stop_token stop) {
  RequireGameplayNow(false);
  // Four times the 3500 that GameState scans, so a target can be named that lies too far away for
  // the report.
  const auto job = OnKsr([] { return ReadWorldSnapshot(14000.0); });
  while (!job->Done.load()) co_await NextTick(stop);
  const std::optional<WorldSnapshot> snapshot = job->Take();
  if (!snapshot) throw std::runtime_error("The player is in no cell.");
  DisplayNameCache names = NewNameCache();
  // Names are matched against this one snapshot, so the player's point and the target's point used
  // for the turn were read in the same job.
  const MoveTarget target = FindTarget(hly::Utf16ToUtf8(name), *snapshot, names);
  co_return hly::Utf8ToUtf16(
      LookNow(snapshot->Player, AimPoint(*snapshot, target.FormId, target.At), target.Label));
}

// Only the player's own point is needed from the engine thread, since the target is given; no
// objects are scanned.
SnippetTask<hly::WString> LookAtLocation(double x, double y, double z, std::stop_token stop) {
  RequireGameplayNow(false);
  const auto job = OnKsr([] { return ReadPlayerPoint(); });
  while (!job->Done.load()) co_await NextTick(stop);
  const std::optional<Point> player = job->Take();
  if (!player) throw std::runtime_error("The player is in no cell.");
  // The arguments are in UE coordinates and the player's point is in the older engine's, so the
  // target is converted before the two are compared. The label is made from the converted point
  // too.
  const Point point = UeToKsr(UePoint{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
  co_return hly::Utf8ToUtf16(LookNow(*player, point, PositionText(point)));
}

// The players of the session with their characters' places; `filter` 0 lists everyone.
SnippetTask<hly::WString> Players(std::int64_t filter, std::stop_token stop) {
  // An open menu is allowed here, because the players are only read and nothing is pressed or
  // turned.
  RequireGameplayNow(true);
  const auto job = OnKsr([] { return ReadCharacters(); });
  while (!job->Done.load()) co_await NextTick(stop);
  const std::optional<CharactersRead> read = job->Take();
  if (!read) throw std::runtime_error("The player is in no cell.");
  // Taken after the wait and not before it, so that the root is not held across ticks and one that
  // went away meanwhile is noticed.
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  if (root == nullptr) {
    throw std::runtime_error(
        "The game is loading. Wait a few seconds and call again; game_state() says when the load is over.");
  }
  // Keyed by the owning player's id. The engine read knows characters only by form id, so each is
  // traced from form id to actor to network owner; one without an actor or an owner is left out.
  std::map<std::uint16_t, CharacterEntry> characters;
  for (const CharacterEntry& character : read->Characters) {
    RC::Unreal::UObject* actor = root->Registry.FindActor(character.FormId);
    std::uint16_t owner = 0;
    // emplace keeps the first entry for an id: if two characters lead to owner 3, the one read
    // first stays.
    if (actor != nullptr && root->NetworkIds.FindOwner(actor, &owner)) characters.emplace(owner, character);
  }
  std::vector<std::uint16_t> sessionIds;
  // The ids come from the session and not from the characters found above, so a player whose
  // character could not be traced is still listed, with a null place.
  for (const Hly::SessionPlayer& player : Hly::ReadPlayers(root->Session.Block)) sessionIds.push_back(player.Id);
  co_return hly::Utf8ToUtf16(PlayersJson(*read, root->Session.Block.ReadLocalPlayerId(), sessionIds, characters, filter,
                                         [](std::uint16_t id) { return Hooks::PlayerNicknames::Instance().Get(id); }));
}

// A plain function that hands on the task of Players; it exists because the registered snippet
// takes no filter argument.
SnippetTask<hly::WString> AllPlayers(std::stop_token stop) { return Players(0, std::move(stop)); }

// The game as a move session sees it; the root is taken anew on each call, since it may go while a
// move runs (then the game counts as loading and the move stops).
MoveHooks GameMoveHooks() {
  MoveHooks hooks;
  // steady_clock does not go backwards, so times measured as differences are unaffected by a
  // change of the system clock.
  hooks.NowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // With no root or no flow control this is true and IsInGameplay below is false, so the two hooks
  // agree that the game cannot be played just then.
  hooks.IsLoading = [] {
    Hly::DependencyContainer::Access access;
    Hly::DependencyContainer* root = access.Get();
    Control::Contract::GameFlowControl* flow = root != nullptr ? root->HookContext.Controls.GameFlowControl : nullptr;
    return flow == nullptr || flow->IsLoading();
  };
  hooks.IsInGameplay = [] {
    Hly::DependencyContainer::Access access;
    Hly::DependencyContainer* root = access.Get();
    Control::Contract::GameFlowControl* flow = root != nullptr ? root->HookContext.Controls.GameFlowControl : nullptr;
    return flow != nullptr && flow->IsInGameplay();
  };
  hooks.MenuCode = [] { return GetOpenMenuCode(); };
  // The target is copied into the queued lambda: the reference is good only during this call,
  // while the read runs later on the engine thread.
  hooks.ReadPositions = [](const MoveTarget& target) {
    return OnKsr([target] {
      // Both points are read in one job, so the distance between them belongs to a single moment.
      MovePositions positions;
      positions.Player = ReadPlayerPoint();
      // An object is looked up again by form id on each read, so one that walks about is followed;
      // a location simply gives back its fixed point.
      positions.Target = target.IsObject ? ReadReferencePoint(target.FormId) : std::optional<Point>(target.At);
      return positions;
    });
  };
  // False when the root is gone as well as when the call failed, so the move session sees one kind
  // of failure.
  hooks.Turn = [](double pitch, double yaw) {
    Hly::DependencyContainer::Access access;
    Hly::DependencyContainer* root = access.Get();
    return root != nullptr && SetControlRotation(root->FunctionCaller, pitch, yaw);
  };
  hooks.StartAutoMove = [] {
    Hly::DependencyContainer::Access access;
    Hly::DependencyContainer* root = access.Get();
    return root != nullptr && PressAutoMove(root->FunctionCaller);
  };
  hooks.StopAutoMove = [] {
    Hly::DependencyContainer::Access access;
    if (Hly::DependencyContainer* root = access.Get(); root != nullptr) DisableAutoMove(root->FunctionCaller);
  };
  return hooks;
}

// One tick of a move: its arrival text once it arrived; any other end fails the task.
std::optional<hly::WString> StepMove(MoveSession& session) {
  const std::optional<MoveEnd> end = session.Tick();
  if (!end) return std::nullopt;
  if (!end->Ok) throw std::runtime_error(end->Message);
  return hly::Utf8ToUtf16(end->Message);
}

MoveTarget LocationTarget(double x, double y, double z) {
  const Point point = UeToKsr(UePoint{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
  // Form id 0 with IsObject false makes ReadPositions return the point itself and look up no
  // reference.
  return MoveTarget{PositionText(point), 0, false, point};
}

SnippetTask<hly::WString> MoveToObject(hly::WString name, std::int32_t timeLimitMs, MoveMode mode,
                                       std::stop_token stop) {
  RequireGameplayNow(false);
  // Grid and objects come from the same job, so one wait serves both. A straight move needs no
  // grid and gets an empty one without the cost of reading it.
  const auto job = OnKsr([mode] {
    return std::make_pair(mode == MoveMode::AlongPath ? ReadPathGrid() : PathGridRead{}, ReadWorldSnapshot(14000.0));
  });
  while (!job->Done.load()) co_await NextTick(stop);
  const std::pair<PathGridRead, std::optional<WorldSnapshot>> read = job->Take();
  if (!read.second) throw std::runtime_error("The player is in no cell.");
  DisplayNameCache names = NewNameCache();
  MoveTarget target = FindTarget(hly::Utf16ToUtf8(name), *read.second, names);
  // Planned in a statement of its own, before the target is moved into the session. Inside the
  // constructor call the order of evaluation would not be fixed, and the route could be planned
  // from a target already moved from.
  std::vector<Point> route =
      mode == MoveMode::AlongPath ? PlanRoute(read.first, target.At, target) : std::vector<Point>{};
  MoveSession session(GameMoveHooks(), std::move(target), ObjectLimits(timeLimitMs), mode, std::move(route));
  // The session is ticked before the first wait, so a move that is over at once answers without
  // another tick. StepMove throws for any end but arrival, which leaves the loop and fails the
  // task.
  for (;;) {
    if (std::optional<hly::WString> done = StepMove(session)) co_return std::move(*done);
    co_await NextTick(stop);
  }
}

SnippetTask<hly::WString> MoveToLocation(double x, double y, double z, std::int32_t timeLimitMs, MoveMode mode,
                                         std::stop_token stop) {
  RequireGameplayNow(false);
  // The target is known without the engine, so a straight move queues no read before its session
  // starts; only AlongPath waits for the grid.
  MoveTarget target = LocationTarget(x, y, z);
  std::vector<Point> route;
  if (mode == MoveMode::AlongPath) {
    const auto job = OnKsr([] { return ReadPathGrid(); });
    while (!job->Done.load()) co_await NextTick(stop);
    route = PlanRoute(job->Take(), target.At, target);
  }
  MoveSession session(GameMoveHooks(), std::move(target), LocationLimits(timeLimitMs), mode, std::move(route));
  for (;;) {
    if (std::optional<hly::WString> done = StepMove(session)) co_return std::move(*done);
    co_await NextTick(stop);
  }
}

// This wrapper and the three after it fix the mode, which is not part of the registered
// signatures. They are plain functions that move their arguments into the returned task, so
// nothing of theirs has to outlive the call.
SnippetTask<hly::WString> MoveStraightToObject(hly::WString name, std::int32_t ms, std::stop_token stop) {
  return MoveToObject(std::move(name), ms, MoveMode::Straight, std::move(stop));
}
SnippetTask<hly::WString> MoveAlongPathToObject(hly::WString name, std::int32_t ms, std::stop_token stop) {
  return MoveToObject(std::move(name), ms, MoveMode::AlongPath, std::move(stop));
}
SnippetTask<hly::WString> MoveStraightToLocation(double x, double y, double z, std::int32_t ms, std::stop_token stop) {
  return MoveToLocation(x, y, z, ms, MoveMode::Straight, std::move(stop));
}
SnippetTask<hly::WString> MoveAlongPathToLocation(double x, double y, double z, std::int32_t ms, std::stop_token stop) {
  return MoveToLocation(x, y, z, ms, MoveMode::AlongPath, std::move(stop));
}

// The clock's zero point is arbitrary, so only the difference between two readings means anything.
std::int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool GameIsLoading() {
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  Control::Contract::GameFlowControl* flow = root != nullptr ? root->HookContext.Controls.GameFlowControl : nullptr;
  return flow == nullptr || flow->IsLoading();
}

// It does not ask IsLoading itself; a session that must rule out a load asks GameIsLoading as
// well.
bool GameIsInGameplay() {
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  Control::Contract::GameFlowControl* flow = root != nullptr ? root->HookContext.Controls.GameFlowControl : nullptr;
  return flow != nullptr && flow->IsInGameplay();
}

// The player's place after a load, with no objects around.
std::shared_ptr<LocationJob> QueueLocationRead() {
  // The job is returned at once and not awaited: the sessions are not coroutines and check its
  // Done flag from their own Tick.
  return OnKsr([] { return ReadWorldSnapshot(0.0); });
}

// On the engine thread: the line through the root's script-command control, with what the console
// printed meanwhile on that thread.
std::shared_ptr<ConsoleJob> QueueConsoleLine(const std::string& line) {
  // The line is captured by copy, since the caller's string may be gone when the gate gets to the
  // job.
  return OnKsr([line] {
    Hly::DependencyContainer::Access access;
    Hly::DependencyContainer* root = access.Get();
    // The root is looked up when the job runs, not when it is queued, as it may go in between.
    // KsrJob keeps the exception and Take raises it again on the task's thread.
    if (root == nullptr) throw std::runtime_error("The plug-in is shutting down; the console line was not run.");
    Control::ScriptCommandControl& commands = root->ScriptCommands;
    return Hooks::CaptureConsoleOutput([&commands, &line](void*) { commands.ExecuteCommand(line.c_str()); }, nullptr);
  });
}

SnippetTask<hly::WString> Console(hly::WString line, std::stop_token stop) {
  // Unlike a move or a look, a console line may be run with a menu open.
  RequireGameplayNow(true);
  ConsoleHooks hooks;
  hooks.NowNs = &MonotonicNs;
  hooks.IsLoading = &GameIsLoading;
  hooks.RunLine = &QueueConsoleLine;
  hooks.ReadLocation = &QueueLocationRead;
  hooks.NewNames = &NewNameCache;
  ConsoleSession session(std::move(hooks), hly::Utf16ToUtf8(line));
  for (;;) {
    if (std::optional<std::string> done = session.Tick()) co_return hly::Utf8ToUtf16(*done);
    co_await NextTick(stop);
  }
}

// False also while there is no root, so EnterGameplaySession goes on waiting for the offer until
// its time limit instead of failing at once.
bool MainMenuOffersContinue() {
  Hly::DependencyContainer::Access access;
  Hly::DependencyContainer* root = access.Get();
  return root != nullptr && ContinueOffered(root->FunctionCaller);
}

// There is no RequireGameplay here: the task is meant to start at the main menu, where that check
// would throw.
SnippetTask<hly::WString> EnterGameplay(std::stop_token stop) {
  EnterHooks hooks;
  hooks.NowNs = &MonotonicNs;
  hooks.IsLoading = &GameIsLoading;
  hooks.IsInGameplay = &GameIsInGameplay;
  hooks.ContinueOffered = &MainMenuOffersContinue;
  hooks.Continue = [] { return ContinueIntoWorldSave(Hooks::GetPluginDirectory()); };
  hooks.ReadLocation = &QueueLocationRead;
  hooks.NewNames = &NewNameCache;
  EnterGameplaySession session(std::move(hooks));
  // One step of the session per game tick. An exception from Tick, such as a passed time limit,
  // leaves the coroutine and fails the task.
  for (;;) {
    if (std::optional<std::string> done = session.Tick()) co_return hly::Utf8ToUtf16(*done);
    co_await NextTick(stop);
  }
}

// The constructor does the registering, so creating one object of this type makes the snippets
// known under their names.
struct AgentSnippetRegistrations {

  AgentSnippetRegistrations() {
    auto& registry = SnippetRuntime::SnippetRegistry::Instance();
    registry.Register("ga_game_state", &GameState);
    registry.Register("ga_players", &AllPlayers);
    // The same coroutine as behind ga_players, with the filter left to the caller: 0 lists
    // everyone here too.
    registry.Register("ga_player", &Players);
    registry.Register("ga_move_straight_to_object", &MoveStraightToObject);
    registry.Register("ga_move_straight_to_location", &MoveStraightToLocation);
    registry.Register("ga_move_along_path_to_object", &MoveAlongPathToObject);
    registry.Register("ga_move_along_path_to_location", &MoveAlongPathToLocation);
    registry.Register("ga_look_at_object", &LookAtObject);
    registry.Register("ga_look_at", &LookAtLocation);
    registry.Register("ga_console", &Console);
    registry.Register("ga_enter_gameplay", &EnterGameplay);
  }
};
// Constructed during static initialization, before any snippet can be asked for. Nothing outside
// refers to this object, as the whole file is in an unnamed namespace, so in a static library the
// linker would drop it unless told to keep it.
const AgentSnippetRegistrations agentRegistrations;

}  // namespace
}  // namespace Keel::GameAgent
