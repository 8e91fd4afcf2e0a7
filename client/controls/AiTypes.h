// What the AI control exchanges with the AI sync system: the published and requested AI state of an
// NPC and the intents the server queues for it (the intent record is shared with the managed client).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Keel::Control {

// The shared game enumerations, by value: package types -1..39, procedures -1..44.
inline constexpr std::int32_t kAiPackageTypeNone = -1;
inline constexpr std::int32_t kAiPackageTypeLast = 39;
inline constexpr std::int32_t kAiProcedureDone = 44;
// "None", "ExploreTravel" … "MovementBlocked" for -1..39; "?" for any other value.
const char* AiPackageTypeName(std::int32_t packageType);

enum class AiIntentOutcome : std::uint8_t { None = 0, Completed = 1, Failed = 2 };
inline constexpr std::uint8_t kAiIntentAlwaysRun = 1;

struct AiState {
  std::uint32_t PackageFormId = 0;
  std::int32_t PackageType = kAiPackageTypeNone;
  std::int32_t ProcedureIndex = -1;
  std::int32_t Procedure = -1;
  bool Overridden = false;
  std::uint16_t ReportedSeq = 0;
  std::uint8_t ReportedOutcome = 0;  // AiIntentOutcome
  std::uint32_t Revision = 0;
  friend bool operator==(const AiState&, const AiState&) = default;
};

// One queued intent (48 bytes, little-endian).
struct AiIntent {
  std::uint16_t Seq;
  std::uint8_t Padding0[2];
  std::int32_t PackageType;
  std::uint32_t TargetRefId;
  float TargetPosition[3];
  std::uint32_t LocationRefId;
  float LocationPosition[3];  // Unreal units, used when LocationRefId is 0
  float Radius;
  std::uint8_t Flags;  // bit 0 AlwaysRun
  std::uint8_t Padding1[3];

  bool AlwaysRun() const { return (Flags & kAiIntentAlwaysRun) != 0; }
};
static_assert(sizeof(AiIntent) == 48 && offsetof(AiIntent, PackageType) == 4 && offsetof(AiIntent, TargetRefId) == 8 &&
              offsetof(AiIntent, TargetPosition) == 12 && offsetof(AiIntent, LocationRefId) == 24 &&
              offsetof(AiIntent, LocationPosition) == 28 && offsetof(AiIntent, Radius) == 40 &&
              offsetof(AiIntent, Flags) == 44);

// 16-bit wrap-around order: seq comes after last when the signed difference is positive.
constexpr bool AiSeqIsAfter(std::uint16_t seq, std::uint16_t last) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - last)) > 0;
}

}  // namespace Keel::Control
