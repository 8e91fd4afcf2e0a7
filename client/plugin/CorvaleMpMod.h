// The UE4SS mod object of the plug-in and its three step tables: first-tick start-up, per-tick
// pump and uninstall.
#pragma once

#include <Mod/CppUserModBase.hpp>
#include <Unreal/UEngine.hpp>

#include "client/plugin/HandoffRecord.h"

namespace Hly {

class CorvaleMpMod : public RC::CppUserModBase {
 public:
  explicit CorvaleMpMod(const HandoffRecord* handoff);
  ~CorvaleMpMod() override;

  void on_program_start() override;

  void OnInit(RC::Unreal::UEngine* engine);
  void OnUpdate(RC::Unreal::UEngine* engine, float deltaSeconds);

  bool Hot() const { return hot_; }
  const HandoffRecord& Handoff() const { return handoff_; }

 private:
  bool hot_ = false;
  HandoffRecord handoff_{};
};

}  // namespace Hly
