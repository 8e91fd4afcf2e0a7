// Turns one AI intent into an AI package of the older engine, injects it into one NPC's AI process and
// tells whether it still runs, has finished or was replaced. Intents that name a position get a
// marker reference as their location. KSR thread only.
#pragma once

#include <cstdint>

#include "client/contracts/ControlContracts.h"
#include "client/controls/AiTypes.h"

namespace Keel::Control {

enum class ExecuteResult : std::uint8_t { Started = 0, Refused = 1, Failed = 2 };

class AiIntentExecutor {
 public:
  ExecuteResult Execute(std::uint32_t refId, void* actor, const AiIntent& intent);
  bool IsActive(void* actor) const;
  bool IsCompleted(void* actor) const;
  void KeepAlive(void* actor) const;
  // Ends the package on the NPC when it still runs it, then forgets it; the marker stays.
  void Clear(void* actor);
  // Forgets the package without touching the NPC.
  void Reset();
  // The marker is made once and moved for every later position intent; it is never deleted, as an
  // injected package may keep using it as its location after this executor is gone.
  void* PlaceIntentMarker(std::uint32_t refId, const AiIntent& intent);

  void* Package() const { return package_; }
  void* Marker() const { return marker_; }

  // The process-wide set of packages that reached their end (KSR thread only).
  static void MarkPackageFinished(void* package);
  static bool IsPackageFinished(void* package);

 private:
  void* package_ = nullptr;
  void* marker_ = nullptr;
};

// What the procedure-advance hook hands over: the AI process whose procedure reached its end; the
// package that finished is the one injected into it.
class AiIntentExecutorHooks final : public Contract::AiIntentExecutor {
 public:
  void MarkInjectedPackageFinished(void* process) override;
};

}  // namespace Keel::Control
