// Makes the items held by game containers equal to the replicated container contents: the sync
// system hands the desired list of each reference on the game thread; a recurring KSR job closes the
// difference with at most 32 item operations per tick across all containers, then asks the game to
// redraw its item menus once none of the menus that forbid it is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/contracts/ControlContracts.h"
#include "client/controls/ItemStacks.h"
#include "client/core/GateJobOwner.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

struct ContainerItem {
  std::uint32_t FormId = 0;  // 0: empty entry, ignored
  std::int32_t Count = 0;
  float Health = -1.0f;
  float Charge = -1.0f;
};

struct ContainerTarget {
  std::vector<ContainerItem> Items;
  void* LastReference = nullptr;
  std::uint8_t Applied = 0;
  std::uint8_t RanToCompletion = 0;
  std::uint8_t UnresolvedLogged = 0;
};

class ContainerControl final : public Contract::ContainerControl {
 public:
  static constexpr std::int32_t kTickBudget = 32;

  explicit ContainerControl(Core::KsrThreadGate& gate);
  ~ContainerControl() override;
  ContainerControl(const ContainerControl&) = delete;
  ContainerControl& operator=(const ContainerControl&) = delete;

  // Game thread.
  void SetDesiredItems(std::uint32_t refId, const std::vector<ContainerItem>& items);
  // Any thread, including the game's own item calls that the KSR tick makes (they re-enter here).
  bool IsManagedContainer(std::uint32_t refId) override;
  void ClearApplyFlag(std::uint32_t refId) override;
  void RequestInventoryRefresh() override { refreshPending_.store(1, std::memory_order_relaxed); }

  // KSR thread (the recurring job).
  void KsrTick();

 private:
  bool KsrApplyItemOps(void* reference, const std::vector<ContainerItem>& items, std::int32_t& budget);
  void KsrLogUnresolved(void* reference);
  void KsrRefreshMenus();
  bool InsideApplyOnThisThread() const;

  std::unordered_map<std::uint32_t, ContainerTarget> targets_;
  std::mutex lock_;
  StackScratch scratch_;
  std::atomic<std::uint8_t> refreshPending_{0};
  // Set by a ClearApplyFlag that the apply itself caused: the target must not count as converged.
  bool clearedDuringApply_ = false;
  std::uint32_t applyingRef_ = 0;
  Core::GateJobOwner<ContainerControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
