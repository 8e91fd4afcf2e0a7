/*
 * Delivers log text to a process-wide list of output devices and lets a scope capture what is
 * sent. Sending walks the list in order and passes the level only to devices that accept it. A
 * capture device keeps its lines under its own lock. A scope object adds one forwarder per capture
 * device on construction and takes them out on destruction; the list owns the forwarders and not
 * the devices behind them, so those devices must outlive the scope.
 */
#include <DynamicOutput/DynamicOutput.hpp>

#include <algorithm>

#include "hly/standin/ue4ss.h"

namespace RC::Output {

OutputDevice::~OutputDevice() = default;
void OutputDevice::receive_with_optional_arg(StringViewType text, std::int32_t) const { receive(text); }

namespace DefaultTargets {
std::vector<std::unique_ptr<OutputDevice>>& get_default_devices_ref() {
  // Allocated once and not deleted, so the list stays usable while other statics are being
  // destroyed.
  static auto* devices = new std::vector<std::unique_ptr<OutputDevice>>;
  return *devices;
}
}  // namespace DefaultTargets

void detail::SendToDefaultDevices(StringViewType text, std::int32_t level) {
  for (const auto& device : DefaultTargets::get_default_devices_ref()) {
    if (device->has_optional_arg()) {
      device->receive_with_optional_arg(text, level);
    } else {
      device->receive(text);
    }
  }
}

}  // namespace RC::Output

namespace hly::standin::ue {

void CaptureDevice::receive(RC::StringViewType text) const {
  std::lock_guard lock(lock_);
  // -1 marks a line that arrived without a level.
  lines_.push_back({-1, RC::StringType(text)});
}
void CaptureDevice::receive_with_optional_arg(RC::StringViewType text, std::int32_t level) const {
  std::lock_guard lock(lock_);
  lines_.push_back({level, RC::StringType(text)});
}
std::vector<CapturedLine> CaptureDevice::Lines() const {
  std::lock_guard lock(lock_);
  return lines_;
}
void CaptureDevice::Clear() {
  std::lock_guard lock(lock_);
  lines_.clear();
}

namespace {
// A non-owning entry on the owning list.
class Forwarder : public RC::Output::OutputDevice {
 public:
  explicit Forwarder(CaptureDevice* target) : target_(target) {}
  bool has_optional_arg() const override { return target_->has_optional_arg(); }
  void receive(RC::StringViewType text) const override { target_->receive(text); }
  void receive_with_optional_arg(RC::StringViewType text, std::int32_t level) const override {
    target_->receive_with_optional_arg(text, level);
  }
  CaptureDevice* target_;
};
}  // namespace

ScopedDevices::ScopedDevices(std::vector<CaptureDevice*> devices) : devices_(std::move(devices)) {
  auto& list = RC::Output::DefaultTargets::get_default_devices_ref();
  for (CaptureDevice* d : devices_) list.push_back(std::make_unique<Forwarder>(d));
}

ScopedDevices::~ScopedDevices() {
  auto& list = RC::Output::DefaultTargets::get_default_devices_ref();
  // Matching goes by target pointer. The cast gives null for other kinds of device, so those stay
  // on the list.
  std::erase_if(list, [&](const std::unique_ptr<RC::Output::OutputDevice>& d) {
    auto* f = dynamic_cast<Forwarder*>(d.get());
    return f != nullptr && std::find(devices_.begin(), devices_.end(), f->target_) != devices_.end();
  });
}

}  // namespace hly::standin::ue
