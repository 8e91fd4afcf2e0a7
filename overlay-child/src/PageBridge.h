// The `halyard` object of one script context: page messages to the managed client, requests that
// return promises, listeners for the client's messages, and the send<Name> and on<Name> members the
// interceptor makes on demand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "include/cef_frame.h"
#include "include/cef_process_message.h"
#include "include/cef_v8.h"

namespace Halyard::Cef::Child {

class PageBridgeV8 final : public CefV8Handler {
 public:
  PageBridgeV8(CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context);

  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString& exception) override;

  // A "halyard.host" message; `region` keeps the views valid for the call.
  void DeliverHostMessage(std::uint64_t requestId, std::uint32_t kind, std::string_view name, std::string_view payload,
                          CefRefPtr<CefSharedMemoryRegion> region);
  bool SendPageMessage(const std::string& name, std::uint32_t kind, const void* payload, std::size_t size,
                       std::uint64_t requestId, CefString& exception);

 private:
  bool ReadPayloadArgument(const CefV8ValueList& arguments, std::string& text, const void*& payload,
                           std::size_t& size, std::uint32_t& kind);
  std::string StringifyArguments(const CefV8ValueList& arguments, std::size_t first);
  CefRefPtr<CefV8Value> GetJsonFunction(const CefString& member);
  bool ParseJsonPayload(std::string_view payload, CefV8ValueList& values);
  void WarnNoListener(std::string_view name);

  CefRefPtr<CefFrame> frame_;
  CefRefPtr<CefV8Context> context_;
  std::unordered_set<std::string> warnedNames_;
  std::unordered_map<std::string, CefRefPtr<CefV8Value>> listeners_;
  std::unordered_map<std::uint64_t, CefRefPtr<CefV8Value>> pendingRequests_;
  std::uint64_t lastRequestId_ = 0;
  IMPLEMENT_REFCOUNTING(PageBridgeV8);
};

class PageBridgeInterceptor final : public CefV8Interceptor {
 public:
  explicit PageBridgeInterceptor(CefRefPtr<PageBridgeV8> bridge) : bridge_(std::move(bridge)) {}
  bool Get(const CefString& name, const CefRefPtr<CefV8Value> object, CefRefPtr<CefV8Value>& retval,
           CefString& exception) override;
  bool Get(int, const CefRefPtr<CefV8Value>, CefRefPtr<CefV8Value>&, CefString&) override { return false; }
  bool Set(const CefString& name, const CefRefPtr<CefV8Value> object, const CefRefPtr<CefV8Value> value,
           CefString& exception) override;
  bool Set(int, const CefRefPtr<CefV8Value>, const CefRefPtr<CefV8Value>, CefString&) override { return false; }

 private:
  CefRefPtr<PageBridgeV8> bridge_;
  IMPLEMENT_REFCOUNTING(PageBridgeInterceptor);
};

// "send" + more, or "on" + more (UTF-8 bytes, case-sensitive).
bool IsBridgeMemberName(std::string_view name);

}  // namespace Halyard::Cef::Child
