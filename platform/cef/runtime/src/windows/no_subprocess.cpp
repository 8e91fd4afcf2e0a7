// The Windows build of the runtime stand-in (the Wine stage) starts no renderer sub-processes: a
// browser's page runs in the in-process harness, regions stay on the heap, and the test controls
// of real renderers answer that there is none (those tests stay on the Linux build).
#include "hly/standin/cef.h"
#include "internal.h"

namespace hly::standin::cef {

namespace detail {

bool RegionsShared() { return false; }
bool StartRenderer(int) { return false; }
bool ForwardToRenderer(int, const std::u16string&, const std::shared_ptr<RegionBytes>&) { return false; }
void EndRenderer(int) {}
void EndAllRenderers(bool) {}
int RendererChannel() { return -1; }
int RunRenderer(int, struct _cef_app_t*) { return 1; }
void SendToBrowser(const std::u16string&, const std::u16string&, const std::shared_ptr<RegionBytes>&) {}

}  // namespace detail

namespace renderer_process {

DWORD ProcessId(int) { return 0; }
bool WaitReady(int, std::chrono::milliseconds) { return false; }
std::optional<int> ExitCode(int) { return std::nullopt; }
bool WaitEnded(int, std::chrono::milliseconds) { return false; }
std::optional<Setup> SetupOf(int) { return std::nullopt; }
int CreateContext(int, const std::u16string&) { return 0; }
void ReleaseContext(int, int) {}
renderer::CallResult CallMember(int, int, const std::u16string&, const std::vector<renderer::Arg>&) { return {}; }
std::u16string PromiseState(int, int) { return {}; }
std::vector<std::u16string> Warnings(int, int) { return {}; }
std::u16string SetHitTestPage(int, int, int, int, int, int) { return {}; }
std::size_t SharedRegionsReceived() { return 0; }
std::size_t SharedRegionsSent() { return 0; }

}  // namespace renderer_process

}  // namespace hly::standin::cef
