// The managed client as the plug-in sees it through NativeHost: entry-form methods that check their
// block size, typed methods that record their calls, the native table read by raw offset only, the
// managed table of eight contexts, the reconnect state, the component list and managed snippets.
// Tables are its own transcription (TranscribedTables.inc); it never includes client headers.
// One instance at a time is the NativeHost resolver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hly::test {

enum class ManagedContext : int {
#define HLY_MANAGED_SLOT(name) name,
#include "tests/support/managed/TranscribedTables.inc"
#undef HLY_MANAGED_SLOT
};

struct NativeBlock {
  const char* name;
  std::size_t offset;
  std::size_t slots;
};
// The blocks of the native table, as transcribed.
const std::vector<NativeBlock>& NativeBlocks();
const NativeBlock& NativeBlockNamed(const std::string& name);

class FakeManagedClient {
 public:
  static constexpr std::size_t kNativeTableSize = 1424;
  static constexpr std::size_t kManagedTableSize = 64;
  static constexpr std::size_t kReconnectSize = 258;
  static constexpr std::u16string_view kAssembly = u"CorvaleMpClientMod.dll";
  static constexpr std::u16string_view kEntryType = u"CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod";

  FakeManagedClient();
  ~FakeManagedClient();
  FakeManagedClient(const FakeManagedClient&) = delete;
  FakeManagedClient& operator=(const FakeManagedClient&) = delete;

  // --- programming ---
  // The code an entry-form method returns (0 by default).
  void SetResult(const std::string& method, int code);
  // The method resolves to null (entry form or typed).
  void Remove(const std::string& method);
  // The context GetManagedBinding writes into a slot (null to provoke the refusal).
  void SetContext(ManagedContext slot, void* value);
  void SetRestoreComplete(std::int32_t value) { restoreComplete_ = value; }
  void SetCleanupComplete(std::int32_t value) { cleanupComplete_ = value; }
  // Runs `action` when an entry-form method is called, before it answers (what else has happened
  // by then shows the caller's order).
  void OnCall(const std::string& method, std::function<void()> action);

  struct Component {
    std::u16string name;
    std::int32_t size = 0;
    bool blittable = true;
  };
  // By default every native component the managed client declares, in its listing order.
  static std::vector<Component> DefaultComponents();
  void SetComponents(std::vector<Component> components) { components_ = std::move(components); }
  // The name length GetNativeComponentEntry or ResolveNativeComponentName writes instead of the
  // true one (a managed side that cannot be trusted).
  void SetNameLength(const std::string& method, std::int32_t units) { nameLengths_[method] = units; }
  void ClearNameLengths() { nameLengths_.clear(); }
  // ResolveNativeComponentName answers from this map; a name not in it resolves to itself.
  void SetResolvedName(std::u16string managedName, std::u16string resolved);

  // Mapping policy: the answer for a method, optionally for one type id (checked first).
  void SetPolicy(const std::string& method, bool answer);
  void SetPolicy(const std::string& method, std::uint32_t typeId, bool answer);
  // The answer for one actor, checked before the others: how the managed side tells the entities
  // this client owns from those another player owns.
  void SetPolicyForActor(const std::string& method, const void* actor, bool answer);

  // Managed snippets: name, parameter kinds and a body that writes the 32-byte result value.
  struct Snippet {
    std::string name;
    std::vector<std::uint8_t> kinds;
    std::function<bool(const std::uint8_t* args, std::int32_t count, std::uint8_t* result)> body;
  };
  void AddSnippet(Snippet snippet) { snippets_.push_back(std::move(snippet)); }
  // A string result's text, carried in the record's own text field. Declared lengths (this one and
  // the snippet's name) are written as they are while the record holds at most 512 text and 128
  // name bytes, as an untrusted managed side might.
  void SetSnippetText(const std::string& name, std::string text) { snippetTexts_[name] = std::move(text); }

  // --- observation ---
  // Entry-form and typed calls in order (method names).
  std::vector<std::string> Calls() const;
  void ClearCalls();
  struct TypedCall {
    std::string method;
    std::array<std::uint64_t, 6> args;  // context first, then the integer arguments
  };
  std::vector<TypedCall> TypedCalls(const std::string& method = {}) const;
  // Answers a typed method's calls itself, during the call (the caller's records are still alive).
  void AnswerTyped(const std::string& method, std::function<std::uint64_t(const std::array<std::uint64_t, 6>&)> answer);

  bool Bound() const { return bound_; }
  // A pointer-sized value of the bound native table, by byte offset.
  std::uint64_t TableWord(std::size_t offset) const;
  // Calls slot `index` (1 = first after the context) of a native block with its context first.
  template <class R, class... A>
  R CallNative(const std::string& block, std::size_t index, A... args) const {
    const NativeBlock& b = NativeBlockNamed(block);
    auto* context = reinterpret_cast<void*>(TableWord(b.offset));
    auto* fn = reinterpret_cast<R (*)(void*, A...)>(TableWord(b.offset + 8 * index));
    return fn(context, args...);
  }
  void* Context(ManagedContext slot) const { return contexts_[static_cast<int>(slot)]; }

  static std::array<std::uint8_t, kReconnectSize> ReconnectPattern();
  // What BeginRestoreAfterLoad received (empty before).
  std::vector<std::uint8_t> RestoredState() const { return restored_; }
  void* Tracker() const { return tracker_; }
  std::vector<float> Updates() const { return updates_; }
  std::optional<std::u16string> Culture() const { return culture_; }

  // Event handlers registered through RegisterNativeGameEventHandler, by event type id: 16-byte
  // closures {invoke, object}. Invoking calls invoke(object, record).
  bool HasGameEventHandler(std::uint32_t typeId) const;
  void InvokeGameEventHandler(std::uint32_t typeId, void* record) const;

  // --- a managed world ---
  // Entities holding components as the managed side lays them out: zeroed blocks of the size the
  // component list declares for the name. The sync systems run over them through the native table.
  // The listed name of a non-generic component type ("TransformComponent").
  static std::u16string ComponentName(std::u16string_view typeName);
  void AddEntity(std::uint64_t entity);
  // Removing an entity first calls the delete handler block named for each of its components that
  // has one (slot 1: context, entity, the component's address), as the managed side does.
  void SetDeleteHandler(const std::u16string& component, const std::string& block);
  void RemoveEntity(std::uint64_t entity);
  // A component not in the component list throws.
  void* AddComponent(std::uint64_t entity, const std::u16string& component);
  // Null when the entity or its component is missing.
  void* ComponentOf(std::uint64_t entity, const std::u16string& component) const;
  template <class T>
  T* ComponentAs(std::uint64_t entity, const std::u16string& component) const {
    return static_cast<T*>(ComponentOf(entity, component));
  }
  // One pass of a query system: slot 1 of its native block with, for each entity holding every one
  // of the components, their addresses in the given order (at most six) and the entity handle; in
  // entity order, on the calling thread. How many entities it ran for.
  std::size_t RunQuerySystem(const std::string& block, const std::vector<std::u16string>& components) const;

  // The process-wide instance the managed methods reach (null without one).
  static FakeManagedClient* Current();

  // --- entry points (called through the pointers NativeHost hands out) ---
  int OnEntry(int method, void* block, int size);
  std::uint64_t OnTyped(int method, const std::array<std::uint64_t, 6>& args);

 private:
  void Record(const std::string& method);

  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::vector<TypedCall> typed_;
  std::map<std::string, int> results_;
  std::map<std::string, std::function<void()>> onCall_;
  std::map<std::string, std::function<std::uint64_t(const std::array<std::uint64_t, 6>&)>> answers_;
  std::map<std::string, std::int32_t> nameLengths_;
  std::map<std::string, bool> removed_;
  std::array<void*, 8> contexts_{};
  std::array<std::uint8_t, 8> contextObjects_{};
  std::array<std::uint8_t, kNativeTableSize> table_{};
  bool bound_ = false;
  std::int32_t restoreComplete_ = 1;
  std::int32_t cleanupComplete_ = 1;
  std::vector<std::uint8_t> restored_;
  void* tracker_ = nullptr;
  std::vector<float> updates_;
  std::optional<std::u16string> culture_;
  std::vector<Component> components_;
  std::map<std::u16string, std::u16string> resolved_;
  std::map<std::string, bool> policy_;
  std::map<std::pair<std::string, std::uint32_t>, bool> policyFor_;
  std::map<std::pair<std::string, std::uint64_t>, bool> policyForActor_;
  struct ComponentBlock {
    std::unique_ptr<std::max_align_t[]> storage;
  };
  std::map<std::uint64_t, std::map<std::u16string, ComponentBlock>> entities_;
  std::map<std::u16string, std::string> deleteHandlers_;
  std::map<std::uint32_t, std::array<std::uint64_t, 2>> gameHandlers_;
  std::vector<Snippet> snippets_;
  std::map<std::string, std::string> snippetTexts_;
  struct Running {
    std::string name;
    std::vector<std::uint8_t> args;
    std::int32_t count = 0;
  };
  std::optional<Running> running_;
};

}  // namespace hly::test
