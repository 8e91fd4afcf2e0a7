/*
 * Looks up the managed entry methods once, at construction, and calls each through one shape: a
 * block pointer and size in, an integer code out. Life-cycle calls go through CallLogged or
 * CallThrowing, which differ in how a failure shows. Snippet calls build fixed-size byte records
 * whose offsets must match the managed side, and copy results out before the record goes away. A
 * snippet can be driven by begin, step, poll and cancel, or run in one call through the closures
 * that RegisterManagedSnippets puts in a registry.
 */
#include "client/managed/ManagedEntryPoint.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "client/core/Log.h"
#include "hly/text.h"

namespace Hly {

using Keel::Core::Log;
using Keel::Core::kLogError;
using Keel::Core::kLogWarning;
using namespace Keel::SnippetRuntime;

namespace {

// Expanded from the same list as the Method enum, so one index selects the enumerator, the name
// and the pointer in fns_.
constexpr const char* kNames[] = {
#define HLY_ENTRY_NAME(name) #name,
    HLY_ENTRY_POINT_METHODS(HLY_ENTRY_NAME)
#undef HLY_ENTRY_NAME
};

// These limits are the record buffers' sizes and fix the offsets below. A name field is 4 bytes of
// length plus 128 of text, so the argument count starts at 132. In the poll record a text field at
// 48 ends at 48 + 4 + 512 = 564, where the message begins.
constexpr std::int32_t kNameLimit = 128;
constexpr std::int32_t kTextLimit = 512;
constexpr std::int32_t kKindLimit = 16;

// Lengths the managed side writes are clamped to the record's own buffers.
std::int32_t Clamp(std::int32_t length, std::int32_t limit) { return std::clamp(length, 0, limit); }

// Copies the bytes because the record is a plain byte array, with no promise of alignment for a
// direct int read.
std::int32_t ReadI32(const std::uint8_t* record, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, record + offset, 4);
  return v;
}
void WriteI32(std::uint8_t* record, std::size_t offset, std::int32_t v) { std::memcpy(record + offset, &v, 4); }

// Writes a byte count and then the text without a terminator. A longer name is cut at 128 bytes,
// so it cannot run into the argument count at 132.
void WriteName(std::uint8_t* record, const std::string& name) {
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), kNameLimit));
  WriteI32(record, 0, n);
  std::memcpy(record + 4, name.data(), static_cast<std::size_t>(n));
}

// Copies the pointer itself, not the values: bytes 136 to 143 hold the address of the caller's
// array. That array must stay alive while the managed side reads it.
void WriteArgs(std::uint8_t* record, const SnippetValue* args, std::int32_t count) {
  WriteI32(record, 132, count);
  std::memcpy(record + 136, &args, 8);
}

// The result value of a call or poll record; a string takes its text from the record itself.
std::vector<std::uint8_t> EncodeRecordValue(const std::uint8_t* record, std::size_t valueAt, std::size_t textLengthAt) {
  SnippetValue value;
  std::memcpy(&value, record + valueAt, sizeof value);
  if (value.Kind == static_cast<std::uint8_t>(SnippetValueKind::String)) {
    value.TextLength = Clamp(ReadI32(record, textLengthAt), kTextLimit);
    // Replaces whatever pointer the copied value held with one into this record, so the value has
    // to be encoded while the record still exists.
    value.Text = reinterpret_cast<const char*>(record + textLengthAt + 4);
  }
  std::vector<std::uint8_t> bytes;
  SnippetWire::WriteValue(bytes, value);
  return bytes;
}

// The clamp covers both ends: a length of -5 gives an empty string, and 600 gives 512 bytes.
std::string RecordText(const std::uint8_t* record, std::size_t lengthAt) {
  return std::string(reinterpret_cast<const char*>(record + lengthAt + 4),
                     static_cast<std::size_t>(Clamp(ReadI32(record, lengthAt), kTextLimit)));
}

}  // namespace

ManagedEntryPoint::ManagedEntryPoint(const DotNetLoader& loader) : loader_(loader) {
  for (int i = 0; i < kMethodCount; ++i) {
    const hly::WString method = hly::Utf8ToUtf16(kNames[i]);
    // A method that is not found leaves a null in its slot and construction goes on; each caller
    // then decides what the null means. No delegate type name is passed, because these methods
    // share the block-and-size shape.
    fns_[i] = loader_.GetFunctionPointer(kClientAssembly, kEntryPointType, method.c_str(), nullptr);
  }
}

// Returns normally after a failure too, so the log is the caller's sole sign of it.
void ManagedEntryPoint::CallLogged(Method method, void* block, int size) {
  const Fn fn = fns_[method];
  if (fn == nullptr) {
    Log(kLogError, "Managed {} function pointer is null.", kNames[method]);
    return;
  }
  if (const int code = fn(block, size); code != 0) {
    Log(kLogError, "Managed {} failed with return code: {}", kNames[method], code);
  }
}

// nullText is added just for a missing method. Update then reports "Managed Update function
// pointer is null. Cannot call update."
void ManagedEntryPoint::CallThrowing(Method method, void* block, int size, const char* nullText) {
  const Fn fn = fns_[method];
  if (fn == nullptr) {
    std::string text = std::string("Managed ") + kNames[method] + " function pointer is null.";
    if (nullText != nullptr) text += std::string(" ") + nullText;
    throw std::runtime_error(text);
  }
  if (const int code = fn(block, size); code != 0) {
    throw std::runtime_error(std::string("Managed ") + kNames[method] + " failed with return code: " +
                             std::to_string(code));
  }
}

// Passes the address of the parameter, so the block is an 8-byte cell holding the tracker pointer,
// not the tracker memory itself.
void ManagedEntryPoint::InitNativeTracker(void* trackerBlock) { CallLogged(kInitNativeTracker, &trackerBlock, 8); }
void ManagedEntryPoint::DisposeNativeTracker() { CallLogged(kDisposeNativeTracker, nullptr, 0); }
void ManagedEntryPoint::Init() { CallLogged(kInit, nullptr, 0); }
void ManagedEntryPoint::InitUnreal() { CallLogged(kInitUnreal, nullptr, 0); }
void ManagedEntryPoint::DeInit() { CallLogged(kDeInit, nullptr, 0); }

void ManagedEntryPoint::Update(float deltaSeconds) { CallThrowing(kUpdate, &deltaSeconds, 4, "Cannot call update."); }

void ManagedEntryPoint::BindNative(const BindNativeTable& table) {
  BindNativeTable copy = table;  // the managed side never holds the caller's storage
  CallThrowing(kBindNative, &copy, sizeof copy, "Cannot bind native functions.");
}

ManagedBindingTable ManagedEntryPoint::GetManagedBinding() {
  // Zeroed first, so an entry the managed side does not fill reads as null or zero.
  ManagedBindingTable table{};
  CallThrowing(kGetManagedBinding, &table, sizeof table, "Cannot retrieve managed bindings.");
  return table;
}

// The managed side gets the caller's buffer directly, so it must have room for kReconnectStateSize
// bytes.
void ManagedEntryPoint::CaptureReconnectState(std::uint8_t* state258) {
  CallThrowing(kCaptureReconnectState, state258, static_cast<int>(kReconnectStateSize));
}

void ManagedEntryPoint::BeginRestoreAfterLoad(const std::uint8_t* state258) {
  // The call takes a writable block; the copy keeps the caller's const state out of its reach.
  std::uint8_t copy[kReconnectStateSize];
  std::memcpy(copy, state258, sizeof copy);
  CallThrowing(kBeginRestoreAfterLoad, copy, static_cast<int>(sizeof copy));
}

bool ManagedEntryPoint::IsRestoreAfterLoadComplete() {
  // Starts at 0, so a call that succeeds without writing the flag counts as not complete.
  std::int32_t done = 0;
  CallThrowing(kIsRestoreAfterLoadComplete, &done, 4);
  return done != 0;
}

void ManagedEntryPoint::BeginCleanUpBeforeUnload() { CallThrowing(kBeginCleanUpBeforeUnload, nullptr, 0); }

bool ManagedEntryPoint::IsCleanUpBeforeUnloadComplete() {
  std::int32_t done = 0;
  CallThrowing(kIsCleanUpBeforeUnloadComplete, &done, 4);
  return done != 0;
}

// The return code is the answer here, not an error, which is why neither call wrapper is used.
std::int32_t ManagedEntryPoint::CefState() {
  const Fn fn = fns_[kCefState];
  return fn == nullptr ? 1 : fn(nullptr, 0);
}

// False covers both a missing method and a refusal. The record is 4 + 128 for the name, 4 for the
// count and 8 for the pointer: 144 bytes.
bool ManagedEntryPoint::SnippetBegin(const std::string& name, const SnippetValue* args, std::int32_t count) {
  const Fn fn = fns_[kSnippetBegin];
  if (fn == nullptr) return false;
  std::uint8_t record[144] = {};
  WriteName(record, name);
  WriteArgs(record, args, count);
  return fn(record, sizeof record) == 0;
}

void ManagedEntryPoint::SnippetStep() {
  if (const Fn fn = fns_[kSnippetStep]) {
    // The block is a placeholder word, and the return code is not looked at.
    std::int32_t zero = 0;
    fn(&zero, 4);
  }
}

// False means the poll itself failed and the outputs are untouched. True with done false means
// still running, with ok not written. When done, either message or resultBytes may be set, and
// resultBytes stays as it was if the snippet gave no value, so pass it in empty.
bool ManagedEntryPoint::SnippetPoll(bool& done, bool& ok, std::vector<std::uint8_t>& resultBytes, std::string& message) {
  const Fn fn = fns_[kSnippetPoll];
  if (fn == nullptr) return false;
  // Done is at 0, ok at 4, the has-value flag at 8, the value from 16, its text at 48 and the
  // message at 564. 564 + 4 + 512 gives 1080.
  std::uint8_t record[1080] = {};
  if (fn(record, sizeof record) != 0) return false;
  done = ReadI32(record, 0) != 0;
  if (!done) return true;
  ok = ReadI32(record, 4) != 0;
  if (!ok) {
    message = RecordText(record, 564);
  } else if (ReadI32(record, 8) != 0) {
    resultBytes = EncodeRecordValue(record, 16, 48);
  }
  return true;
}

void ManagedEntryPoint::SnippetCancel() {
  if (const Fn fn = fns_[kSnippetCancel]) {
    std::int32_t zero = 0;
    fn(&zero, 4);
  }
}

void ManagedEntryPoint::RegisterManagedSnippets(SnippetRegistry& registry) {
  const Fn count = fns_[kSnippetCount];
  const Fn entry = fns_[kSnippetEntry];
  const Fn call = fns_[kCallSnippet];
  // Checked before anything is removed, so entries registered earlier survive when a method is
  // missing.
  if (count == nullptr || entry == nullptr || call == nullptr) {
    Log(kLogWarning, "[Snippets] managed snippet entry points unavailable; skipping C# snippets.");
    return;
  }
  // Clearing first lets the method run again without keeping stale entries. If the count then
  // fails, the registry is left with no managed entries.
  registry.RemoveManagedEntries();
  std::int32_t total = 0;
  if (count(&total, 4) != 0 || total < 0) {
    Log(kLogError, "[Snippets] SnippetCount failed.");
    return;
  }
  for (std::int32_t index = 0; index < total; ++index) {
    // Index at 0, found flag at 4, name length at 8 and text from 12, kind count at 140 and one
    // byte per kind from 144: 144 + 16 = 160.
    std::uint8_t query[160] = {};
    WriteI32(query, 0, index);
    // A failed or absent entry is skipped on its own; later indexes are still registered.
    if (entry(query, sizeof query) != 0 || ReadI32(query, 4) == 0) continue;
    std::string name(reinterpret_cast<const char*>(query + 12), static_cast<std::size_t>(Clamp(ReadI32(query, 8), kNameLimit)));
    std::vector<SnippetValueKind> kinds;
    const std::int32_t params = Clamp(ReadI32(query, 140), kKindLimit);
    for (std::int32_t i = 0; i < params; ++i) kinds.push_back(static_cast<SnippetValueKind>(query[144 + i]));
    // The closure copies the function pointer and the name and does not capture this, so it does
    // not depend on the entry point object. It ignores the stop token: once started, the call runs
    // to its end.
    registry.AddEntry(name, 0, std::move(kinds),
                      [call, name](const SnippetValue* args, std::int32_t argCount, std::stop_token) {
                        InvokeOutcome outcome;
                        // Begins with the same 144-byte name and argument layout as SnippetBegin.
                        // After it come ok at 144, the has-value flag at 148, the value at 152,
                        // its text at 184 and the message at 700, ending at 700 + 4 + 512 = 1216.
                        std::vector<std::uint8_t> record(1216, 0);
                        WriteName(record.data(), name);
                        WriteArgs(record.data(), args, argCount);
                        if (call(record.data(), static_cast<int>(record.size())) != 0) {
                          outcome.Message = "managed CallSnippet failed";
                        } else if (ReadI32(record.data(), 144) != 0) {
                          outcome.Ok = true;
                          if (ReadI32(record.data(), 148) != 0) outcome.Result = EncodeRecordValue(record.data(), 152, 184);
                        } else {
                          outcome.Message = RecordText(record.data(), 700);
                        }
                        return outcome;
                      });
    Log(Keel::Core::kLogDefault, "[Snippets] registered C# snippet '{}'.", name);
  }
}

// All four callbacks capture this, so the entry point must outlive the driver and stay at the same
// address.
ManagedSnippetDriver ManagedEntryPoint::MakeSnippetDriver() {
  ManagedSnippetDriver driver;
  driver.Begin = [this](const std::string& name, const SnippetValue* args, std::int32_t count) {
    return SnippetBegin(name, args, count);
  };
  driver.Step = [this] { SnippetStep(); };
  driver.Poll = [this](bool& done, bool& ok, std::vector<std::uint8_t>& bytes, std::string& message) {
    return SnippetPoll(done, ok, bytes, message);
  };
  driver.Cancel = [this] { SnippetCancel(); };
  return driver;
}

}  // namespace Hly
