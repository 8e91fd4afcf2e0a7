#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace {
using Builder = HookGroup (*)(const HookContext&);
#define HLY_BUILDER_ROW(number, builder) &builder,
constexpr Builder kBuilders[] = {HLY_HOOK_GROUPS(HLY_BUILDER_ROW)};
#undef HLY_BUILDER_ROW
static_assert(std::size(kBuilders) == kHookGroupCount);
}  // namespace

HookGroup BuildHookGroup(std::size_t number, const HookContext& context) {
  if (number == 0 || number > kHookGroupCount) return {};
  return kBuilders[number - 1](context);
}

HookGroups::HookGroups(const HookContext& context, Build build) {
  for (std::size_t number : kHookGroupBuildOrder) groups_[number - 1] = build(number, context);
}

HookGroups::~HookGroups() { (void)RemoveAll(); }

void HookGroups::Install(std::size_t first, std::size_t last) {
  for (std::size_t number = first; number <= last && number <= kHookGroupCount; ++number) {
    if (number >= 1) InstallHooks(groups_[number - 1]);
  }
}

bool HookGroups::RemoveAll() {
  // Reverse of building, each group front to back, as the composition root's members go; one wait.
  std::array<HookGroup*, kHookGroupCount> order{};
  std::size_t i = 0;
  for (auto it = kHookGroupBuildOrder.rbegin(); it != kHookGroupBuildOrder.rend(); ++it) order[i++] = &groups_[*it - 1];
  return RemoveHooks(order.data(), order.size());
}

}  // namespace Keel::Hooks
