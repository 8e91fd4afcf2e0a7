// The plug-in's handle on the managed client's life-cycle methods: 21 static methods of the entry
// type, fetched once, each behind a native wrapper that decides what a missing method or a non-zero
// code means.
#pragma once

#include <DotNetLoader.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "client/core/snippets/SnippetRunner.h"
#include "client/managed/BindingTables.h"
#include "client/managed/ManagedHosting.h"

namespace Hly {

// Fetch order = field order.
#define HLY_ENTRY_POINT_METHODS(X)                                                                           \
  X(InitNativeTracker) X(DisposeNativeTracker) X(Init) X(InitUnreal) X(Update) X(DeInit) X(BindNative)      \
  X(CefState) X(GetManagedBinding) X(CaptureReconnectState) X(BeginRestoreAfterLoad)                         \
  X(IsRestoreAfterLoadComplete) X(BeginCleanUpBeforeUnload) X(IsCleanUpBeforeUnloadComplete) X(SnippetCount) \
  X(SnippetEntry) X(CallSnippet) X(SnippetBegin) X(SnippetStep) X(SnippetPoll) X(SnippetCancel)

class ManagedEntryPoint {
 public:
  enum Method : int {
#define HLY_ENTRY_ENUM(name) k##name,
    HLY_ENTRY_POINT_METHODS(HLY_ENTRY_ENUM)
#undef HLY_ENTRY_ENUM
        kMethodCount
  };
  using Fn = DotNetLoader::EntryPoint;

  explicit ManagedEntryPoint(const DotNetLoader& loader);

  // Log at error level on a null pointer or a non-zero code.
  void InitNativeTracker(void* trackerBlock);
  void DisposeNativeTracker();
  void Init();
  void InitUnreal();
  void DeInit();

  // Throw std::runtime_error on a null pointer or a non-zero code.
  void Update(float deltaSeconds);
  void BindNative(const BindNativeTable& table);
  ManagedBindingTable GetManagedBinding();
  void CaptureReconnectState(std::uint8_t* state258);
  void BeginRestoreAfterLoad(const std::uint8_t* state258);
  bool IsRestoreAfterLoadComplete();
  void BeginCleanUpBeforeUnload();
  bool IsCleanUpBeforeUnloadComplete();

  // The managed code, or 1 without a method; never logs or throws.
  std::int32_t CefState();

  // Managed snippets: false / nothing when the method is missing.
  bool SnippetBegin(const std::string& name, const Keel::SnippetRuntime::SnippetValue* args, std::int32_t count);
  void SnippetStep();
  bool SnippetPoll(bool& done, bool& ok, std::vector<std::uint8_t>& resultBytes, std::string& message);
  void SnippetCancel();
  void RegisterManagedSnippets(Keel::SnippetRuntime::SnippetRegistry& registry);
  // The four snippet wrappers as the runner's managed driver.
  Keel::SnippetRuntime::ManagedSnippetDriver MakeSnippetDriver();

  Fn Pointer(Method method) const { return fns_[method]; }

 private:
  void CallLogged(Method method, void* block, int size);
  void CallThrowing(Method method, void* block, int size, const char* nullText = nullptr);

  std::array<Fn, kMethodCount> fns_{};
  const DotNetLoader& loader_;
};

}  // namespace Hly
