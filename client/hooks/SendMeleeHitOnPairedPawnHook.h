// Every melee hit of a tracked actor is numbered, raised for the managed client and performed here
// only when the mapping policy lets it run locally: one virtual-table entry of the paired pawn
// classes is replaced. Game thread.
#pragma once

#include <cstdint>
#include <map>

#include "client/engine/detours/HookFramework.h"
#include "client/hooks/HookContext.h"

namespace Keel::Hooks {

class SendMeleeHitOnPairedPawnHook : public HookBase {
 public:
  explicit SendMeleeHitOnPairedPawnHook(const HookContext& context);
  ~SendMeleeHitOnPairedPawnHook() override;
  SendMeleeHitOnPairedPawnHook(const SendMeleeHitOnPairedPawnHook&) = delete;
  SendMeleeHitOnPairedPawnHook& operator=(const SendMeleeHitOnPairedPawnHook&) = delete;

  void Install() override;
  void Uninstall() override;

  using HitFn = void(GAME_CALL*)(void* pawn, void* struck, std::int32_t power, float multiplier);
  // The entry a patched table held; null for a table this hook does not know.
  HitFn Original(const void* table) const;
  const HookContext& Context() const { return context_; }

 private:
  const HookContext& context_;
  std::map<const void*, HitFn> originals_;  // table -> the entry it held
};

}  // namespace Keel::Hooks
