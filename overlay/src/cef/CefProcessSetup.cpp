/*
 * Hands the runtime its start-up choices through callbacks: the switches are added only when the
 * process type is empty, while the scheme is registered wherever a registrar is passed.
 */
#include "overlay/src/cef/CefProcessSetup.h"

#include "hly/platform.h"

namespace Halyard::Cef {

// 1 + 8 + 16 + 64 = 89. Every process must register the scheme with the same options, so a changed
// flag stops the build here.
static_assert(CefProcessSetup::kSchemeOptions == 89);

CefProcessSetup::CefProcessSetup(CefRefPtr<CefRenderProcessHandler> renderProcessHandler)
    : renderProcessHandler_(std::move(renderProcessHandler)) {}

void CefProcessSetup::OnBeforeCommandLineProcessing(const CefString& processType,
                                                    CefRefPtr<CefCommandLine> commandLine) {
  if (!processType.empty() || !commandLine) return;  // sub-processes keep their command line
  commandLine->AppendSwitch(HLY_W("enable-gpu"));
  commandLine->AppendSwitch(HLY_W("force_high_performance_gpu"));
}

void CefProcessSetup::OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) {
  if (registrar != nullptr) registrar->AddCustomScheme(HLY_W("halyard"), kSchemeOptions);
}

CefRefPtr<CefBrowserProcessHandler> CefProcessSetup::GetBrowserProcessHandler() { return this; }

CefRefPtr<CefRenderProcessHandler> CefProcessSetup::GetRenderProcessHandler() { return renderProcessHandler_; }

}  // namespace Halyard::Cef
