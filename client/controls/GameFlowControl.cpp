/*
 * Follows a session from load to gameplay and tells other parts when per-session state must go.
 * OnLoadStarted pauses the gate, runs the reset callbacks and raises the reset flags;
 * OnLoadFinished clears the room state and opens the gate again. SetAreaName leaves a join
 * pending, which OnFrame retries until the actor state reports a room. Because OnLoadStarted
 * cancels a pending join, the area name has to be set after it.
 */
#include "client/controls/GameFlowControl.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "client/core/Log.h"
#include "client/ecs/NativeText.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/managed/AreaManagers.h"
#include "client/ui/HalyardCefBridge.h"
#include "client/ui/WidgetControls.h"

namespace Keel::Control {

using Core::kLogDefault;
using Core::kLogError;
using Core::Log;

namespace {

// The area id as the managed side reads it: UTF-16, two header bytes, at most 127 code units.
void ToNativeString256(const hly::WString& text, std::uint8_t (&out)[256]) {
  const auto record = Hly::ECS::WideNativeString256(text);
  std::memcpy(out, &record, sizeof out);
}

}  // namespace

GameFlowControl::GameFlowControl(Core::KsrThreadGate& gate, Hly::State::CorvaleMpEntityActorState& actors,
                                 Contract::MenuFreezeControl& menuFreeze, Hly::ECS::Managers::AreaManager& areas,
                                 UI::WidgetManager& widgets, Hly::HalyardCefBridge& overlay)
    : gate_(gate), actors_(actors), menuFreeze_(menuFreeze), areas_(areas), widgets_(widgets), overlay_(overlay) {}

GameFlowControl::~GameFlowControl() = default;

void GameFlowControl::RaiseAll(const std::vector<std::unique_ptr<std::uint8_t>>& flags) {
  // The atomic exchange pairs with the one in TakeFlag, so a raise is taken once; raising a flag
  // that is still up changes nothing.
  for (const auto& flag : flags) std::atomic_ref<std::uint8_t>(*flag).exchange(1);
}

void GameFlowControl::RunSessionResets() {
  gate_.RunBetweenDrains([this] {
    for (const auto& callback : sessionResetCallbacks_) callback();
  });
}

void GameFlowControl::OnLoadStarted() {
  loading_.exchange(1);
  // Paused first: the drain under way (if any) is the last one until the load ends, and the resets
  // wait for it.
  gate_.SetPaused(true);
  areaJoinPending_ = false;
  RunSessionResets();
  RaiseAll(sessionResetFlags_);
  // These callbacks only queue their jobs, which wait in the paused gate until OnLoadFinished
  // opens it.
  for (const auto& callback : loadStartedCallbacks_) callback();
}

void GameFlowControl::OnLoadFinished() {
  // Cleared while loading_ is still 1: after that IsInGameplay rests on the room state alone, and
  // a room kept from before the load would count as gameplay.
  actors_.ResetRoomState();
  gate_.SetPaused(false);
  loading_.exchange(0);
}

void GameFlowControl::SetAreaName(hly::WString name) {
  {
    std::unique_lock lock(areaNameLock_);
    areaName_ = std::move(name);
  }
  areaJoinPending_ = true;
  // Each new name may log one deferral, however many frames the join then waits.
  deferralLogged_ = false;
}

bool GameFlowControl::IsInGameplay() {
  if (loading_.load() != 0) return false;
  std::uint32_t cellId = 0;
  bool exterior = false;
  return actors_.TryGetRoomState(&cellId, &exterior);
}

void GameFlowControl::RegisterLoadStartedOnKsrThread(std::function<void()> callback) {
  loadStartedCallbacks_.push_back([this, callback = std::move(callback)] { gate_.Enqueue(callback); });
}

void GameFlowControl::RegisterKsrSessionReset(std::function<void()> callback) {
  sessionResetCallbacks_.push_back(std::move(callback));
}

std::uint8_t* GameFlowControl::CreateSessionResetFlag() {
  // Every flag has its own allocation, so the pointer handed out stays valid when the vector
  // grows, for as long as this object lives.
  sessionResetFlags_.push_back(std::make_unique<std::uint8_t>(0));
  return sessionResetFlags_.back().get();
}

std::uint8_t* GameFlowControl::CreateLoadFlag() {
  loadFlags_.push_back(std::make_unique<std::uint8_t>(0));
  return loadFlags_.back().get();
}

void GameFlowControl::OnFrame() {
  TryJoinArea();
  const bool inGameplay = IsInGameplay();
  // Only the step out of gameplay triggers this. A load begun in gameplay can show up here as
  // well, so reset callbacks must bear being run again after OnLoadStarted.
  if (!inGameplay && wasInGameplay_) RunSessionResets();
  wasInGameplay_ = inGameplay;
  menuFreeze_.Restore(loading_.load() != 0);
}

void GameFlowControl::TryJoinArea() {
  if (!areaJoinPending_) return;
  std::uint32_t cellId = 0;
  bool worldSpace = false;
  if (!actors_.TryGetRoomState(&cellId, &worldSpace)) {
    if (!deferralLogged_) {
      deferralLogged_ = true;
      Log(kLogDefault, "[Area] No parent cell after load, deferring area join (main menu or still loading).");
    }
    return;
  }
  // Cleared before the calls below, so that a SetAreaName made during them leaves its own join
  // pending.
  areaJoinPending_ = false;
  Log(kLogDefault, "[Area] Entering gameplay, joining area.");
  std::uint8_t areaId[256];
  ToNativeString256(BuildAreaName(worldSpace, cellId), areaId);
  areas_.CallBeginPlay(areaId);
  widgets_.Initialize();
  overlay_.OnEnteredGameplay(Hly::State::GetLocalPlayerPawn());
  // Raised last: whoever takes a load flag finds the area, widgets and overlay already told.
  RaiseAll(loadFlags_);
}

hly::WString GameFlowControl::BuildAreaName(bool worldSpace, std::uint32_t cellId) const {
  std::shared_lock lock(areaNameLock_);
  if (worldSpace) return areaName_;
  // Interior cell 6699 gives "L_PersistentDungeon-1A2B": upper-case hex without padding, and
  // areaName_ plays no part.
  return hly::Utf8ToUtf16(fmt::format("{}-{:X}", "L_PersistentDungeon", cellId));
}

void GameFlowControl::RegisterFromManaged(void* context, void (*callback)()) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; a failed
  // registration is dropped instead.
  try {
    if (callback == nullptr) {
      Log(kLogError, "[GameFlow] RegisterKsrSessionReset called with a null callback.");
      return;
    }
    static_cast<GameFlowControl*>(context)->RegisterKsrSessionReset([callback] { callback(); });
  } catch (...) {
  }
}

void GameFlowControl::GetNativeBinding(NativeBinding& out) noexcept {
  out.Context = this;
  out.RegisterKsrSessionReset = &RegisterFromManaged;
}

}  // namespace Keel::Control
