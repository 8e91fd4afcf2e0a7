// The records that cross to the master server's telemetry API and their JSON form: fixed camelCase
// keys compared case-sensitively, optional fields with a set flag (an unset one is left out, a set
// one is written even when null), and the generated client's exact error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Core {
class JsonWriter;
class JsonElement;
}  // namespace Halyard::Core

namespace Halyard::Master {

template <typename T>
struct Option {
  T Value{};
  bool IsSet = false;

  Option() = default;
  Option(T value) : Value(std::move(value)), IsSet(true) {}  // NOLINT: implicit like the generated client's
  friend bool operator==(const Option&, const Option&) = default;
};

using NullableText = std::optional<std::string>;

enum class SupportedGame : std::int32_t { Pellam = 1, Corvale = 2 };

// "Pellam" / "Corvale"; another value raises InvalidOperationException "Value could not be handled: '<n>'".
std::string_view SupportedGameToText(SupportedGame game);
// Exact text; anything else raises JsonException.
SupportedGame SupportedGameFromText(std::string_view text);

// A date-time at offset zero as "yyyy-MM-ddTHH:mm:ss.fffffff+00:00".
std::string FormatTimestamp(std::chrono::system_clock::time_point utc);

struct TelemetryListingDto {
  NullableText Name;
  std::int32_t MaxPlayers = 0;
  NullableText Host;
  std::int32_t Port = 0;
  bool RequiresPassword = false;
  Option<NullableText> Description;
  Option<NullableText> Country;
  Option<NullableText> IconHash;

  friend bool operator==(const TelemetryListingDto&, const TelemetryListingDto&) = default;
  std::string ToString() const;
};

struct ServerTelemetryEventDto {
  NullableText Event;
  std::chrono::system_clock::time_point Ts;
  SupportedGame Game = SupportedGame::Corvale;
  NullableText ServerId;
  std::int32_t Players = 0;
  Option<NullableText> Gamemode;
  Option<NullableText> Region;
  Option<NullableText> VarVersion;
  Option<NullableText> UserGuid;
  Option<NullableText> Reason;
  Option<std::optional<TelemetryListingDto>> Listing;
  Option<std::optional<std::vector<std::string>>> Mods;

  friend bool operator==(const ServerTelemetryEventDto&, const ServerTelemetryEventDto&) = default;
  std::string ToString() const;
};

struct UploadTelemetryEventsRequest {
  std::optional<std::vector<ServerTelemetryEventDto>> Events;
  std::string ToString() const;
};

struct UploadTelemetryEventsResponse {
  std::int32_t NextHeartbeatIn = 0;
  Option<std::optional<bool>> IconRequested;
  std::string ToString() const;
};

struct BannedHeartbeatResponse {
  bool Banned = false;
  NullableText AppealUrl;
  Option<NullableText> Reason;
  std::string ToString() const;
};

// Writers: a required reference that is null raises ArgumentNullException naming the property, with
// "Property is required for class <Record>.", before anything is written.
void Write(Core::JsonWriter& writer, const TelemetryListingDto& value);
void Write(Core::JsonWriter& writer, const ServerTelemetryEventDto& value);
void Write(Core::JsonWriter& writer, const UploadTelemetryEventsRequest& value);
void Write(Core::JsonWriter& writer, const UploadTelemetryEventsResponse& value);
void Write(Core::JsonWriter& writer, const BannedHeartbeatResponse& value);
// Compact JSON text of a request body.
std::string Serialize(const UploadTelemetryEventsRequest& request);

// Readers: unknown keys are skipped; a missing required key raises ArgumentException "Property is
// required for class <Record>." naming it; a required one given as null ArgumentNullException
// "Property is not nullable for class <Record>."; a number outside 32 bits FormatException.
UploadTelemetryEventsResponse ReadUploadTelemetryEventsResponse(std::string_view json);
BannedHeartbeatResponse ReadBannedHeartbeatResponse(std::string_view json);
ServerTelemetryEventDto ReadServerTelemetryEventDto(std::string_view json);
TelemetryListingDto ReadTelemetryListingDto(const Core::JsonElement& element);

}  // namespace Halyard::Master
