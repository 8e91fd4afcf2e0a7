// The local player character's identity (name, race, sex, class, birthsign) between the older engine
// and the identity sync system: once per KSR tick a requested identity is applied and the current one
// read back into a guarded snapshot. Also turns the game's text keys into display text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/contracts/ControlContracts.h"
#include "client/controls/GameText.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

struct CharacterIdentity {
  std::string Name;  // UTF-8; stored in the engine as a "##" literal in the bypass's escaped form
  std::uint32_t Race = 0;
  bool IsFemale = false;
  std::uint32_t Class = 0;
  std::uint32_t Birthsign = 0;
  bool operator==(const CharacterIdentity&) const = default;
};

class CharacterIdentityControl final : public Contract::CharacterIdentityControl {
 public:
  explicit CharacterIdentityControl(Core::KsrThreadGate& gate = Core::TheKsrThreadGate());
  ~CharacterIdentityControl() override;
  CharacterIdentityControl(const CharacterIdentityControl&) = delete;
  CharacterIdentityControl& operator=(const CharacterIdentityControl&) = delete;

  // Game thread.
  void SetDesiredIdentity(const CharacterIdentity& identity);
  // Empty before the first read and while the player has no race; the name as it is shown.
  std::optional<CharacterIdentity> GetIdentity() const;
  bool ConsumeIdentityChanged() override;
  // KSR thread (the character menus' accept detours).
  void MarkIdentityChanged() override { identityChangePending_ = true; }

  // KSR-thread steps.
  void KsrTick();
  bool KsrApplyIdentity(void* player, void* baseForm, const CharacterIdentity& identity);
  bool KsrApplyRace(void* player, void* baseForm, std::uint32_t raceId);

 private:

  mutable std::mutex mutex_;
  std::optional<CharacterIdentity> current_;
  std::optional<CharacterIdentity> desired_;
  bool identityChanged_ = false;
  bool identityChangePending_ = false;  // KSR thread only
  Core::GateJobOwner<CharacterIdentityControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
