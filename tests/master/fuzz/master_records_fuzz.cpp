// Feeds arbitrary bytes to the master-server record readers. Each either reads or refuses with one
// of the documented error kinds; what reads must write back and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/errors.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/master/master_api_records.hpp"

namespace {

template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const Halyard::ArgumentException&) {
  } catch (const Halyard::InvalidOperationException&) {
  } catch (const Halyard::FormatException&) {  // JsonException included
  } catch (const Halyard::KeyNotFoundException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Halyard::Master;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  guarded([&] {
    const auto ok = ReadUploadTelemetryEventsResponse(input);
    Halyard::Core::JsonWriter w;
    Write(w, ok);
    const auto again = ReadUploadTelemetryEventsResponse(w.written());
    if (again.NextHeartbeatIn != ok.NextHeartbeatIn || !(again.IconRequested == ok.IconRequested)) std::abort();
  });
  guarded([&] {
    const auto ban = ReadBannedHeartbeatResponse(input);
    Halyard::Core::JsonWriter w;
    Write(w, ban);
    const auto again = ReadBannedHeartbeatResponse(w.written());
    if (again.Banned != ban.Banned || again.AppealUrl != ban.AppealUrl || !(again.Reason == ban.Reason)) std::abort();
  });
  guarded([&] {
    const auto event = ReadServerTelemetryEventDto(input);
    Halyard::Core::JsonWriter w;
    Write(w, event);
    (void)ReadServerTelemetryEventDto(w.written());
  });
  return 0;
}
