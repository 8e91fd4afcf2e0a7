// The Unreal classes that draw a created item: read from the game's object of a local item (to be
// shared), written into the object of a materialized one (so it looks as where it was made). Game
// thread, except QueueWrite, which posts to the game thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/controls/FormMaterialization.h"

namespace RC::Unreal {
class UObject;
class UFunction;
}
namespace Brig::Unreal {
class FPropertyAccessor;
class FMapAccessor;
class UFunctionCaller;
}
namespace Keel::Core {
class UeJobQueue;
}

namespace Keel::Control {

class UeItemClassesControl final : public ItemClassesAccess {
 public:
  // A write queued from elsewhere is tried once per drain of the game-thread queue, this often more.
  static constexpr int kWriteRetries = 600;

  UeItemClassesControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::FMapAccessor& maps,
                       Brig::Unreal::UFunctionCaller& functions);
  UeItemClassesControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::FMapAccessor& maps,
                       Brig::Unreal::UFunctionCaller& functions, Core::UeJobQueue& queue);

  RC::Unreal::UObject* FindDynamicFormObject(std::uint32_t formId);
  std::optional<UeItemClasses> ReadClasses(std::uint32_t formId, std::uint8_t formType) override;
  void QueueWrite(std::uint32_t formId, std::uint8_t formType, UeItemClasses classes) override;
  void TryWrite(std::uint32_t formId, std::uint8_t formType, const UeItemClasses& classes, int remaining);
  bool WriteBlueprintClass(RC::Unreal::UObject* object, const UeItemClasses& classes);
  RC::Unreal::UObject* LoadClass(const std::string& path);

  // A soft class path value: {package name, asset name, sub-path text}.
  static std::string FormatSoftClassPath(const void* value);
  static bool AssignSoftClassPath(void* value, const std::string& text);
  struct AssetPath {
    std::string package, asset, subPath;
  };
  // All empty when the text is not an asset path.
  static AssetPath ParseAssetPath(std::string_view text);

 private:
  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::FMapAccessor& maps_;
  Brig::Unreal::UFunctionCaller& functions_;
  Core::UeJobQueue& queue_;
  // Queued writes outlive a control that goes first (the queue is process-wide): they check this.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  RC::Unreal::UObject* formSync_ = nullptr;     // game thread
  RC::Unreal::UFunction* loadFunction_ = nullptr;
};

}  // namespace Keel::Control
