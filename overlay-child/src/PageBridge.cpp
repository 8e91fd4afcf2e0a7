/*
 * Carries calls between page script and the browser process. Outgoing calls enter through Execute,
 * which finds the message name, turns the arguments into JSON, text or bytes and sends them in
 * shared memory. Incoming messages enter through DeliverHostMessage, which calls a listener or
 * resolves a promise. The two directions meet in the tables of listeners and pending requests,
 * which Execute fills and delivery reads. The interceptor supplies the send and on members on
 * demand, served by the same bridge.
 */
#include "overlay-child/src/PageBridge.h"

#include <cstring>

#include "hly/platform.h"
#include "hly/text.h"
#include "include/cef_shared_process_message_builder.h"
#include "overlay-child/src/PageMessage.h"

namespace Halyard::Cef::Child {

namespace {

std::string U8(const CefString& text) {
  const std::u16string wide = text.ToString16();
  return hly::Utf16ToUtf8(hly::WStringView(reinterpret_cast<const hly_wchar*>(wide.data()), wide.size()));
}

CefString FromU8(std::string_view text) {
  const hly::WString wide = hly::Utf8ToUtf16(text);
  return CefString(std::u16string(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Bare "send" and "on" do not count: something must follow the prefix, as it becomes the message
// name. Execute repeats these tests, so the two have to stay in step.
bool IsBridgeMemberName(std::string_view name) {
  return (name.size() > 4 && StartsWith(name, "send")) || (name.size() > 2 && StartsWith(name, "on"));
}

PageBridgeV8::PageBridgeV8(CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context)
    : frame_(std::move(frame)), context_(std::move(context)) {}

// Returns true on failure too; a filled exception is what makes CEF throw in the page. Prefixed
// names are handled first, because the code after them expects the message name as the first
// argument.
bool PageBridgeV8::Execute(const CefString& function, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                           CefRefPtr<CefV8Value>& retval, CefString& exception) {
  const std::string name = U8(function);
  if (name.size() > 4 && StartsWith(name, "send")) {
    // sendScore(7, "a") sends the message "Score" with the payload [7,"a"].
    const std::string message = name.substr(4);
    if (!IsValidMessageName(message)) {
      exception = HLY_W("halyard message names are 1 to 64 UTF-8 bytes");
      return true;
    }
    const std::string json = StringifyArguments(arguments, 0);
    if (json.empty()) {
      exception = HLY_W("halyard could not serialise those arguments");
      return true;
    }
    SendPageMessage(message, static_cast<std::uint32_t>(PageMessageKind::JsonArguments), json.data(), json.size(), 0,
                    exception);
    return true;
  }
  if (name != "on" && name.size() > 2 && StartsWith(name, "on")) {
    if (arguments.size() != 1 || !arguments[0]->IsFunction()) {
      exception = HLY_W("a halyard.on<Name> listener takes one function");
      return true;
    }
    // onScore(f) and on("Score", f) write the same key, and a later registration replaces the
    // earlier one.
    listeners_[name.substr(2)] = arguments[0];
    return true;
  }
  if (arguments.empty() || !arguments[0]->IsString()) {
    exception = HLY_W("halyard takes a message name first");
    return true;
  }
  const std::string message = U8(arguments[0]->GetStringValue());
  if (!IsValidMessageName(message)) {
    exception = HLY_W("halyard message names are 1 to 64 UTF-8 bytes");
    return true;
  }
  if (name == "on") {
    if (arguments.size() != 2 || !arguments[1]->IsFunction()) {
      exception = HLY_W("halyard.on takes a name and a function");
      return true;
    }
    listeners_[message] = arguments[1];
    return true;
  }
  std::string text;
  const void* payload = nullptr;
  std::size_t size = 0;
  std::uint32_t kind = 0;
  if (!ReadPayloadArgument(arguments, text, payload, size, kind)) {
    exception = HLY_W("halyard takes a name and one string or ArrayBuffer");
    return true;
  }
  // Id 0 marks a message that expects no reply, which is what postMessage sends.
  const std::uint64_t requestId = name == "request" ? ++lastRequestId_ : 0;  // used up even if the send fails
  if (SendPageMessage(message, kind, payload, size, requestId, exception) && requestId != 0) {
    retval = CefV8Value::CreatePromise();
    pendingRequests_[requestId] = retval;
  }
  return true;
}

// For a string, payload points into the caller's text, which must outlive the send; for an
// ArrayBuffer it points at the buffer's own data without a copy. A buffer with no data pointer is
// refused.
bool PageBridgeV8::ReadPayloadArgument(const CefV8ValueList& arguments, std::string& text, const void*& payload,
                                       std::size_t& size, std::uint32_t& kind) {
  if (arguments.size() != 2) return false;
  const CefRefPtr<CefV8Value>& value = arguments[1];
  if (value->IsArrayBuffer()) {
    payload = value->GetArrayBufferData();
    size = value->GetArrayBufferByteLength();
    kind = static_cast<std::uint32_t>(PageMessageKind::Bytes);
    return payload != nullptr;
  }
  if (!value->IsString()) return false;
  text = U8(value->GetStringValue());
  payload = text.data();
  size = text.size();
  kind = static_cast<std::uint32_t>(PageMessageKind::Text);
  return true;
}

std::string PageBridgeV8::StringifyArguments(const CefV8ValueList& arguments, std::size_t first) {
  const std::size_t count = arguments.size() > first ? arguments.size() - first : 0;
  CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) array->SetValue(static_cast<int>(i), arguments[first + i]);
  CefRefPtr<CefV8Value> stringify = GetJsonFunction(HLY_W("stringify"));
  if (!stringify || !stringify->IsFunction()) return {};
  // ExecuteFunction gives null when the script throws, as JSON.stringify does on a cyclic object,
  // and that becomes the empty string Execute reports as a failure. A call without arguments still
  // gives "[]".
  CefRefPtr<CefV8Value> result = stringify->ExecuteFunction(nullptr, {array});
  return result && result->IsString() ? U8(result->GetStringValue()) : std::string();
}

CefRefPtr<CefV8Value> PageBridgeV8::GetJsonFunction(const CefString& member) {
  CefRefPtr<CefV8Value> json = context_->GetGlobal()->GetValue(HLY_W("JSON"));
  if (!json || !json->IsObject()) return nullptr;
  CefRefPtr<CefV8Value> function = json->GetValue(member);
  return function && !function->IsUndefined() ? function : nullptr;
}

// Undoes StringifyArguments: the payload [7,"a"] becomes two values, so the listener is called
// with two arguments. Text that does not parse, or parses to something other than an array,
// returns false and adds nothing.
bool PageBridgeV8::ParseJsonPayload(std::string_view payload, CefV8ValueList& values) {
  CefRefPtr<CefV8Value> parse = GetJsonFunction(HLY_W("parse"));
  if (!parse || !parse->IsFunction()) return false;
  CefRefPtr<CefV8Value> result = parse->ExecuteFunction(nullptr, {CefV8Value::CreateString(FromU8(payload))});
  if (!result || !result->IsArray()) return false;
  for (int i = 0; i < result->GetArrayLength(); ++i) values.push_back(result->GetValue(i));
  return true;
}

void PageBridgeV8::WarnNoListener(std::string_view name) {
  // The name is recorded before the console is looked up, so it counts as warned even if no
  // warning could be written.
  if (!warnedNames_.insert(std::string(name)).second) return;
  CefRefPtr<CefV8Value> console = context_->GetGlobal()->GetValue(HLY_W("console"));
  if (!console || !console->IsObject()) return;
  CefRefPtr<CefV8Value> warn = console->GetValue(HLY_W("warn"));
  if (!warn || !warn->IsFunction()) return;
  const std::string text = "halyard: nothing is listening for '" + std::string(name) + "'. Said once per name.";
  warn->ExecuteFunction(console, {CefV8Value::CreateString(FromU8(text))});
}

void PageBridgeV8::DeliverHostMessage(std::uint64_t requestId, std::uint32_t kind, std::string_view name,
                                      std::string_view payload, CefRefPtr<CefSharedMemoryRegion>) {
  // Delivery does not start from page script, so the context has to be entered before V8 values
  // are made or called. The Enter needs its Exit: a return added further down would skip it.
  if (!context_->Enter()) return;
  const std::string key(name);
  const auto listener = listeners_.find(key);
  const bool callable = listener != listeners_.end() && listener->second && listener->second->IsFunction();
  // Only a JSON message without a request id is spread into arguments. A JSON reply to a request
  // takes the other branch and resolves the promise with the raw JSON text.
  if (kind == static_cast<std::uint32_t>(PageMessageKind::JsonArguments) && requestId == 0) {
    if (callable) {
      CefV8ValueList values;
      if (ParseJsonPayload(payload, values)) listener->second->ExecuteFunction(nullptr, values);
    } else {
      WarnNoListener(name);
    }
  } else {
    // Bytes are copied, so the page's buffer does not depend on the shared memory after this call.
    CefRefPtr<CefV8Value> value =
        kind == static_cast<std::uint32_t>(PageMessageKind::Bytes)
            ? CefV8Value::CreateArrayBufferWithCopy(const_cast<char*>(payload.data()), payload.size())
            : CefV8Value::CreateString(FromU8(payload));
    if (requestId == 0) {
      if (callable) {
        listener->second->ExecuteFunction(nullptr, {value});
      } else {
        WarnNoListener(name);
      }
    } else if (const auto pending = pendingRequests_.find(requestId); pending != pendingRequests_.end()) {
      pending->second->ResolvePromise(value);
      // A second reply with this id finds nothing and is ignored, like one for an unknown id.
      pendingRequests_.erase(pending);
    }
  }
  context_->Exit();
}

bool PageBridgeV8::SendPageMessage(const std::string& name, std::uint32_t kind, const void* payload,
                                   std::size_t size, std::uint64_t requestId, CefString& exception) {
  const std::uint64_t total = PageMessage::TotalSize(static_cast<std::uint32_t>(name.size()), size);
  CefRefPtr<CefSharedProcessMessageBuilder> builder =
      CefSharedProcessMessageBuilder::Create(HLY_W("halyard.page"), static_cast<std::size_t>(total));
  if (!builder || !builder->IsValid()) {
    exception = HLY_W("halyard could not allocate a message of that size");
    return false;
  }
  auto* memory = static_cast<std::uint8_t*>(builder->Memory());
  PageMessage::WriteHeader(memory, requestId, kind, name);
  if (size != 0) {
    std::memcpy(memory + PageMessage::HeaderSize(static_cast<std::int32_t>(name.size())), payload, size);
  }
  // Build comes after the last write, as it hands the region over to the message.
  frame_->SendProcessMessage(PID_BROWSER, builder->Build());
  return true;
}

bool PageBridgeInterceptor::Get(const CefString& name, const CefRefPtr<CefV8Value>, CefRefPtr<CefV8Value>& retval,
                                CefString&) {
  if (!IsBridgeMemberName(U8(name))) return false;
  // Each read makes a new function, but they all call the same bridge, which tells them apart by
  // name.
  retval = CefV8Value::CreateFunction(name, bridge_.get());
  return true;
}

bool PageBridgeInterceptor::Set(const CefString& name, const CefRefPtr<CefV8Value>, const CefRefPtr<CefV8Value>,
                                CefString& exception) {
  if (!IsBridgeMemberName(U8(name))) return false;
  // Returning true with an exception makes the assignment throw; for other names the false above
  // leaves the set to V8.
  exception = HLY_W("halyard.send* and halyard.on* are supplied by the bridge and cannot be assigned");
  return true;
}

}  // namespace Halyard::Cef::Child
