// The world keeps every area and cell scope ever opened, so the rows of scope entities pile up
// while few of them have a player. Walking all of them every step would make each step cost every
// scope that ever existed. An archetype of scope rows larger than one slice is therefore read in
// two parts: the rows of occupied scopes every step, the rest a slice a step, each row at least
// once every Steps steps (a second at 100 steps a second). Values are written in place (mods
// write component memory directly), so an idle row cannot announce a change: the sweep is what
// finds it. An archetype of no more than MinSlice rows is read whole every step, which is what a
// slice of it would be anyway.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "server/replication/scope_components.hpp"
#include "server/store/ecs/archetype.hpp"

namespace Halyard::Relay::IdleScopeSweep {

inline constexpr std::int32_t MinSlice = 32;
inline constexpr std::int32_t MinRows = MinSlice + 1;
inline constexpr std::int32_t Steps = 100;

// An archetype of area or cell scope entities large enough to sweep.
inline bool Applies(const Ecs::Archetype& archetype) {
  if (archetype.entityCount < MinRows) return false;
  return archetype.componentTypes.Has(Ecs::StructInfo<CellScopeComponent>::Index()) ||
         archetype.componentTypes.Has(Ecs::StructInfo<AreaScopeComponent>::Index());
}

// Where the next slice of each archetype starts.
class Cursors {
 public:
  // fn(begin, end) over this step's slice of the archetype's rows (one or two runs: it wraps).
  template <class F>
  void ForEachSliceRun(const Ecs::Archetype& archetype, F&& fn) {
    const std::int32_t rows = archetype.entityCount;
    const std::int32_t slice = std::min(rows, std::max<std::int32_t>(MinSlice, (rows + Steps - 1) / Steps));
    const auto index = static_cast<std::size_t>(archetype.archIndex);
    if (index >= next_.size()) next_.resize(index + 1, 0);
    std::int32_t begin = next_[index] < rows ? next_[index] : 0;
    const std::int32_t end = begin + slice;
    if (end <= rows) {
      fn(begin, end);
    } else {
      fn(begin, rows);
      fn(0, end - rows);
    }
    next_[index] = end % rows;
  }

 private:
  std::vector<std::int32_t> next_;
};

}  // namespace Halyard::Relay::IdleScopeSweep
