/*
 * Turns a 1-based group number into a table row; 0 or anything above 25 gives an empty group
 * without touching the table.
 */
#include "client/engine/hooks/HookGroups.h"

#include "client/core/Pending.h"

namespace Keel::Hooks {

namespace {
struct Row {
  const char* name;
  const Core::PendingRow* pending;
};
#define HLY_ROW(number, builder) Row{#builder, &HLY_PENDING(hooks, #builder)},
const Row kRows[] = {HLY_HOOK_GROUPS(HLY_ROW)};
#undef HLY_ROW
static_assert(sizeof(kRows) / sizeof(kRows[0]) == kHookGroupCount);
}  // namespace

HookGroup BuildHookGroup(std::size_t number) {
  if (number == 0 || number > kHookGroupCount) return {};
  // Group 12 reads kRows[11], so the macro list must stay in number order.
  const Row& row = kRows[number - 1];
  if (row.pending != nullptr) Core::ReachPending(*row.pending);
  return {};
}

}  // namespace Keel::Hooks
