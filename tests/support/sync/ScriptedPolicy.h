// A mapping policy for sync system tests: each question answers from its own script (the last
// answer repeats) and the questions are recorded as letters: E ShouldEcsCopyToGame, A CanSetFromApi,
// G ShouldGameCopyToEcs; lower case for their ForEntity forms.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "client/managed/SyncProtocol.h"

namespace hly::test {

class ScriptedPolicy final : public Hly::MappingPolicy {
 public:
  ScriptedPolicy(std::vector<bool> e = {false}, std::vector<bool> a = {false}, std::vector<bool> g = {false})
      : e_(e.begin(), e.end()), a_(a.begin(), a.end()), g_(g.begin(), g.end()) {}
  bool ShouldEcsCopyToGame(std::uint32_t, void*) const override { return Ask('E', e_); }
  bool CanSetFromApi(std::uint32_t, void*) const override { return Ask('A', a_); }
  bool ShouldGameCopyToEcs(std::uint32_t, void*) const override { return Ask('G', g_); }
  bool ShouldEcsCopyToGameForEntity(std::uint32_t, std::uint32_t) const override { return Ask('e', e_); }
  bool CanSetFromApiForEntity(std::uint32_t, std::uint32_t) const override { return Ask('a', a_); }
  bool ShouldGameCopyToEcsForEntity(std::uint32_t, std::uint32_t) const override { return Ask('g', g_); }
  mutable std::string asked;

 private:
  bool Ask(char letter, std::deque<bool>& script) const {
    asked += letter;
    if (script.empty()) return false;
    const bool answer = script.front();
    if (script.size() > 1) script.pop_front();
    return answer;
  }
  mutable std::deque<bool> e_, a_, g_;
};

}  // namespace hly::test
