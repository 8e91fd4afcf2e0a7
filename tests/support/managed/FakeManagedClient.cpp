#include "tests/support/managed/FakeManagedClient.h"

#include <algorithm>

#include <atomic>
#include <stdexcept>

#include "hly/standin/nativehost.h"
#include "hly/standin/violations.h"
#include "hly/text.h"

namespace hly::test {

namespace {

// The size is exact: OnEntry refuses a block that is one byte longer or shorter.
struct EntryInfo {
  const char* name;
  int size;
};
// A row's position here is the method's number everywhere else: the template argument of Entry,
// the index into kEntryFns and the first argument of OnEntry.
constexpr EntryInfo kEntries[] = {
#define HLY_MANAGED_ENTRY(name, size) {#name, size},
#include "tests/support/managed/TranscribedTables.inc"
#undef HLY_MANAGED_ENTRY
};
constexpr int kEntryCount = sizeof kEntries / sizeof kEntries[0];

// The type is an assembly-qualified name, with the assembly after the first comma; DelegateName
// relies on that comma.
struct TypedInfo {
  const char16_t* type;
  const char* name;
};
#define HLY_MANAGED_TYPED(type, name) {type, #name},
constexpr TypedInfo kTyped[] = {
#include "tests/support/managed/TranscribedTables.inc"
};
#undef HLY_MANAGED_TYPED
constexpr int kTypedCount = sizeof kTyped / sizeof kTyped[0];

// The functions handed to the plug-in are plain pointers with no room for an object, so they find
// their client here. Atomic, since they load it on whatever thread calls them.
std::atomic<FakeManagedClient*> g_current{nullptr};

// One instance per entry method, so the number is compiled into the address. The plug-in may keep
// the pointer longer than the client lives; such a call is reported and answered with failure code
// 1 instead of touching a destroyed object.
template <int I>
int Entry(void* block, int size) {
  FakeManagedClient* client = g_current.load();
  if (client == nullptr) {
    hly::standin::ReportViolation(std::string("FakeManagedClient: ") + kEntries[I].name + " called after the client went");
    return 1;
  }
  return client->OnEntry(I, block, size);
}

// Every typed delegate the plug-in binds takes at most six integer or pointer arguments and returns
// nothing, a bool or an integer: one shape records them all (assumption of the fake).
template <int I>
std::uint64_t Typed(std::uint64_t a0, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3, std::uint64_t a4,
                    std::uint64_t a5) {
  FakeManagedClient* client = g_current.load();
  if (client == nullptr) {
    hly::standin::ReportViolation(std::string("FakeManagedClient: ") + kTyped[I].name + " called after the client went");
    return 0;
  }
  return client->OnTyped(I, {a0, a1, a2, a3, a4, a5});
}

template <int... I>
constexpr std::array<DotNetLoader::EntryPoint, sizeof...(I)> EntryTable(std::integer_sequence<int, I...>) {
  return {&Entry<I>...};
}
// Stored as untyped addresses, because the resolver returns them as EntryPoint and the caller
// casts them to the signature of the delegate it asked for.
template <int... I>
constexpr std::array<void*, sizeof...(I)> TypedTable(std::integer_sequence<int, I...>) {
  return {reinterpret_cast<void*>(&Typed<I>)...};
}
const auto kEntryFns = EntryTable(std::make_integer_sequence<int, kEntryCount>());
const auto kTypedFns = TypedTable(std::make_integer_sequence<int, kTypedCount>());

// Names the nested delegate type by inserting it before the assembly part: type "N.T, Asm" with
// method "Foo" gives "N.T+FooDelegate, Asm". A type without a comma makes the last substr throw
// std::out_of_range.
std::u16string DelegateName(std::u16string_view type, std::string_view method) {
  const std::size_t comma = type.find(u',');
  return std::u16string(type.substr(0, comma)) + u"+" + hly::ToU16(hly::Utf8ToUtf16(method)) + u"Delegate" +
         std::u16string(type.substr(comma));
}

// Copied with memcpy because blocks are raw bytes and an offset need not be aligned for the type.
void WriteI32(void* block, std::size_t offset, std::int32_t v) {
  std::memcpy(static_cast<std::uint8_t*>(block) + offset, &v, 4);
}
// A text length, then at most 512 of its bytes.
void WriteSnippetText(std::uint8_t* at, const std::map<std::string, std::string>& texts, const std::string& name) {
  const auto it = texts.find(name);
  // With no text set, the length field is left as the caller filled it.
  if (it == texts.end()) return;
  // The length is the full one even when the copy below is cut: a text of 600 bytes writes 600 and
  // then 512 bytes, so the reader can tell that it was truncated.
  WriteI32(at, 0, static_cast<std::int32_t>(it->second.size()));
  std::memcpy(at + 4, it->second.data(), std::min<std::size_t>(it->second.size(), 512));
}
std::int32_t ReadI32(const void* block, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(block) + offset, 4);
  return v;
}

}  // namespace

// Built on the first call and kept until exit, so the references NativeBlockNamed returns stay
// valid.
const std::vector<NativeBlock>& NativeBlocks() {
  static const std::vector<NativeBlock> blocks = {
#define HLY_NATIVE_BLOCK(name, offset, slots) {#name, offset, slots},
#include "tests/support/managed/TranscribedTables.inc"
#undef HLY_NATIVE_BLOCK
  };
  return blocks;
}

const NativeBlock& NativeBlockNamed(const std::string& name) {
  for (const NativeBlock& b : NativeBlocks()) {
    if (name == b.name) return b;
  }
  throw std::invalid_argument("no native block " + name);
}

std::vector<FakeManagedClient::Component> FakeManagedClient::DefaultComponents() {
  return {
#define HLY_MANAGED_COMPONENT(name, size) {name, size, true},
#include "tests/support/managed/TranscribedTables.inc"
#undef HLY_MANAGED_COMPONENT
  };
}

// Each context slot starts as the address of an object of the client's own, so the slots are
// distinct and non-null until SetContext changes them.
FakeManagedClient::FakeManagedClient() : components_(DefaultComponents()) {
  for (std::size_t i = 0; i < contexts_.size(); ++i) contexts_[i] = &contextObjects_[i];
  FakeManagedClient* expected = nullptr;
  // A second client throws before it sets the resolver. Its destructor then doesn't run, so the
  // first client stays current and keeps its resolver.
  if (!g_current.compare_exchange_strong(expected, this)) throw std::logic_error("one FakeManagedClient at a time");
  hly::standin::nativehost::SetResolver([](const hly::standin::nativehost::Request& r) -> DotNetLoader::EntryPoint {
    FakeManagedClient* self = g_current.load();
    if (self == nullptr || r.assembly != kAssembly) return nullptr;
    const std::string method = hly::Utf16ToUtf8(r.method);
    {
      std::lock_guard lock(self->lock_);
      // Removal goes by method name alone, so it hides entry methods and typed methods alike.
      if (self->removed_.count(method) != 0) return nullptr;
    }
    if (r.type == kEntryType) {
      for (int i = 0; i < kEntryCount; ++i) {
        if (method != kEntries[i].name) continue;
        // Entry methods have the host's default signature, so a request that names a delegate type
        // is a mistake of the caller's.
        if (r.delegateType.has_value()) {
          hly::standin::ReportViolation("FakeManagedClient: entry method " + method + " requested with a delegate type");
          return nullptr;
        }
        return kEntryFns[i];
      }
      return nullptr;
    }
    for (int i = 0; i < kTypedCount; ++i) {
      if (r.type != kTyped[i].type || method != kTyped[i].name) continue;
      // The delegate type has to match to the letter, assembly part included; a missing one is
      // reported as "<null>".
      if (!r.delegateType.has_value() || *r.delegateType != DelegateName(r.type, method)) {
        hly::standin::ReportViolation("FakeManagedClient: " + method + " requested with delegate type '" +
                                      hly::Utf16ToUtf8(r.delegateType.value_or(u"<null>")) + "'");
        return nullptr;
      }
      return reinterpret_cast<DotNetLoader::EntryPoint>(kTypedFns[i]);
    }
    return nullptr;
  });
}

// The resolver goes first, so that no new request is answered; functions handed out earlier then
// find no client and report a violation. Nothing waits for a call already inside the client, so
// callers must have finished by now.
FakeManagedClient::~FakeManagedClient() {
  hly::standin::nativehost::SetResolver(nullptr);
  g_current.store(nullptr);
}

FakeManagedClient* FakeManagedClient::Current() { return g_current.load(); }

// A code other than 0 makes OnEntry return it before the method has any effect; 0 restores normal
// behaviour.
void FakeManagedClient::SetResult(const std::string& method, int code) {
  std::lock_guard lock(lock_);
  results_[method] = code;
}
// Affects later lookups only: a pointer the plug-in already holds still works.
void FakeManagedClient::Remove(const std::string& method) {
  std::lock_guard lock(lock_);
  removed_[method] = true;
}
// Seen by the plug-in at its next GetManagedBinding, which copies the slots. It takes no lock, so
// set it while no managed call is running.
void FakeManagedClient::SetContext(ManagedContext slot, void* value) { contexts_[static_cast<int>(slot)] = value; }
void FakeManagedClient::SetResolvedName(std::u16string managedName, std::u16string resolved) {
  resolved_[std::move(managedName)] = std::move(resolved);
}
void FakeManagedClient::SetPolicy(const std::string& method, bool answer) {
  std::lock_guard lock(lock_);
  policy_[method] = answer;
}
void FakeManagedClient::SetPolicy(const std::string& method, std::uint32_t typeId, bool answer) {
  std::lock_guard lock(lock_);
  policyFor_[{method, typeId}] = answer;
}

void FakeManagedClient::SetPolicyForActor(const std::string& method, const void* actor, bool answer) {
  std::lock_guard lock(lock_);
  policyForActor_[{method, reinterpret_cast<std::uint64_t>(actor)}] = answer;
}

// Finds the full listed name from the short type name. The leading dot makes the match a whole
// name: "Foo" finds "N.Foo, Asm" but not "N.BarFoo, Asm". Generic types, with a backtick in the
// name, are skipped, and the first match wins. It searches the default list, not a client's own.
std::u16string FakeManagedClient::ComponentName(std::u16string_view typeName) {
  const std::u16string suffix = u"." + std::u16string(typeName);
  for (const Component& c : DefaultComponents()) {
    const std::u16string type = c.name.substr(0, c.name.find(u','));
    if (type.find(u'`') == std::u16string::npos && type.size() > suffix.size() &&
        type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return c.name;
    }
  }
  throw std::invalid_argument("no managed component " + hly::Utf16ToUtf8(std::u16string(typeName)));
}

void FakeManagedClient::AddEntity(std::uint64_t entity) {
  std::lock_guard lock(lock_);
  // The lookup itself creates the entity with no components; one that exists keeps what it has.
  entities_[entity];
}

void FakeManagedClient::SetDeleteHandler(const std::u16string& component, const std::string& block) {
  std::lock_guard lock(lock_);
  deleteHandlers_[component] = block;
}

// Collects the handlers under the lock, calls them without it and erases the entity last, so the
// component memory is still there while they run. A handler must not add the same component anew,
// since that frees the block whose address was collected. An unknown entity is ignored.
void FakeManagedClient::RemoveEntity(std::uint64_t entity) {
  std::vector<std::pair<std::string, void*>> handlers;
  {
    std::lock_guard lock(lock_);
    const auto e = entities_.find(entity);
    if (e == entities_.end()) return;
    for (const auto& [name, block] : e->second) {
      if (auto h = deleteHandlers_.find(name); h != deleteHandlers_.end()) handlers.emplace_back(h->second, block.storage.get());
    }
  }
  // Outside the lock: a handler may call back into this client.
  for (const auto& [block, component] : handlers) CallNative<void>(block, 1, entity, component);
  std::lock_guard lock(lock_);
  entities_.erase(entity);
}

void* FakeManagedClient::AddComponent(std::uint64_t entity, const std::u16string& component) {
  std::lock_guard lock(lock_);
  const auto listed = std::find_if(components_.begin(), components_.end(),
                                   [&](const Component& c) { return c.name == component; });
  if (listed == components_.end()) throw std::invalid_argument("not a listed component: " + hly::Utf16ToUtf8(component));
  // Rounds up to whole max_align_t units, which gives the block the strictest ordinary alignment.
  // With 16-byte units, a size of 20 becomes 2 units, 32 bytes.
  const std::size_t words = (static_cast<std::size_t>(listed->size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  ComponentBlock block{std::make_unique<std::max_align_t[]>(words)};
  std::memset(block.storage.get(), 0, words * sizeof(std::max_align_t));
  ComponentBlock& stored = entities_[entity][component];
  // Adding a component the entity already has frees its old block, so pointers to that one are
  // dead. The client owns the new one.
  stored = std::move(block);
  return stored.storage.get();
}

void* FakeManagedClient::ComponentOf(std::uint64_t entity, const std::u16string& component) const {
  std::lock_guard lock(lock_);
  const auto e = entities_.find(entity);
  if (e == entities_.end()) return nullptr;
  const auto c = e->second.find(component);
  return c == e->second.end() ? nullptr : c->second.storage.get();
}

// Calls a native system's update once for each entity that holds all the listed components, and
// returns the number of those calls. The order of `components` is the order of the pointer
// arguments, so it must be the one the native function declares.
std::size_t FakeManagedClient::RunQuerySystem(const std::string& block, const std::vector<std::u16string>& components) const {
  if (components.empty() || components.size() > 6) throw std::invalid_argument("a query system takes one to six components");
  // Gathered first: the system calls back into this client (the policy) while it runs.
  std::vector<std::pair<std::uint64_t, std::array<void*, 6>>> rows;
  {
    std::lock_guard lock(lock_);
    for (const auto& [entity, held] : entities_) {
      std::array<void*, 6> at{};
      bool all = true;
      for (std::size_t i = 0; i < components.size() && all; ++i) {
        const auto c = held.find(components[i]);
        all = c != held.end();
        if (all) at[i] = c->second.storage.get();
      }
      if (all) rows.emplace_back(entity, at);
    }
  }
  const NativeBlock& b = NativeBlockNamed(block);
  // A block starts with the context pointer, followed 8 bytes later by the address of the update
  // function.
  void* context = reinterpret_cast<void*>(TableWord(b.offset));
  const std::uint64_t update = TableWord(b.offset + 8);
  // Checked before the rows are walked, so a missing update throws even when no entity matches.
  if (update == 0) throw std::logic_error("native block " + block + " has no update");
  for (const auto& [entity, p] : rows) {
    // The argument count is part of the native signature, so each count needs its own cast:
    // context first, one pointer per component, entity last. Two components give update(context,
    // p[0], p[1], entity).
    switch (components.size()) {
      case 1: reinterpret_cast<void (*)(void*, void*, std::uint64_t)>(update)(context, p[0], entity); break;
      case 2: reinterpret_cast<void (*)(void*, void*, void*, std::uint64_t)>(update)(context, p[0], p[1], entity); break;
      case 3:
        reinterpret_cast<void (*)(void*, void*, void*, void*, std::uint64_t)>(update)(context, p[0], p[1], p[2], entity);
        break;
      case 4:
        reinterpret_cast<void (*)(void*, void*, void*, void*, void*, std::uint64_t)>(update)(context, p[0], p[1], p[2],
                                                                                             p[3], entity);
        break;
      case 5:
        reinterpret_cast<void (*)(void*, void*, void*, void*, void*, void*, std::uint64_t)>(update)(
            context, p[0], p[1], p[2], p[3], p[4], entity);
        break;
      default:
        reinterpret_cast<void (*)(void*, void*, void*, void*, void*, void*, void*, std::uint64_t)>(update)(
            context, p[0], p[1], p[2], p[3], p[4], p[5], entity);
        break;
    }
  }
  return rows.size();
}

std::vector<std::string> FakeManagedClient::Calls() const {
  std::lock_guard lock(lock_);
  return calls_;
}
void FakeManagedClient::ClearCalls() {
  std::lock_guard lock(lock_);
  calls_.clear();
  typed_.clear();
}
std::vector<FakeManagedClient::TypedCall> FakeManagedClient::TypedCalls(const std::string& method) const {
  std::lock_guard lock(lock_);
  std::vector<TypedCall> out;
  for (const TypedCall& c : typed_) {
    // An empty method name selects every typed call.
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}
void FakeManagedClient::Record(const std::string& method) {
  std::lock_guard lock(lock_);
  calls_.push_back(method);
}

std::uint64_t FakeManagedClient::TableWord(std::size_t offset) const {
  // The last offset that passes is kNativeTableSize - 8, where the word ends exactly at the
  // table's end.
  if (offset + 8 > kNativeTableSize) throw std::out_of_range("native table offset");
  std::uint64_t v;
  std::memcpy(&v, table_.data() + offset, 8);
  return v;
}

std::array<std::uint8_t, FakeManagedClient::kReconnectSize> FakeManagedClient::ReconnectPattern() {
  std::array<std::uint8_t, kReconnectSize> p{};
  // Neighbouring bytes differ (0xA5, 0xA2, 0xAB, ...), so a shifted or partly copied state doesn't
  // compare equal. The cast keeps the low byte, and the sequence repeats after 256 bytes.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
  return p;
}

bool FakeManagedClient::HasGameEventHandler(std::uint32_t typeId) const {
  std::lock_guard lock(lock_);
  return gameHandlers_.count(typeId) != 0;
}
void FakeManagedClient::InvokeGameEventHandler(std::uint32_t typeId, void* record) const {
  std::array<std::uint64_t, 2> closure;
  {
    std::lock_guard lock(lock_);
    // Copied out so that the handler runs unlocked; at() throws for a type id that was never
    // registered.
    closure = gameHandlers_.at(typeId);
  }
  // The first word is the function and the second its context, passed as the first argument.
  auto invoke = reinterpret_cast<void (*)(void*, void*)>(closure[0]);
  invoke(reinterpret_cast<void*>(closure[1]), record);
}

// Such an answer replaces the built-in handling altogether: with one set for
// RegisterNativeGameEventHandler, no handler is stored.
void FakeManagedClient::AnswerTyped(const std::string& method,
                                    std::function<std::uint64_t(const std::array<std::uint64_t, 6>&)> answer) {
  std::lock_guard lock(lock_);
  answers_[method] = std::move(answer);
}

void FakeManagedClient::OnCall(const std::string& method, std::function<void()> action) {
  std::lock_guard lock(lock_);
  onCall_[method] = std::move(action);
}

// Returns 0 for success, 1 for a wrong block, 2 for an index or name length out of range, or the
// code given to SetResult. The order matters: the call is recorded and its OnCall action run
// before the block is checked, so refused calls show up in Calls() too.
int FakeManagedClient::OnEntry(int method, void* block, int size) {
  const EntryInfo& info = kEntries[method];
  const std::string name = info.name;
  Record(name);
  std::function<void()> action;
  {
    std::lock_guard lock(lock_);
    if (auto it = onCall_.find(name); it != onCall_.end()) action = it->second;
  }
  if (action) action();
  if (size != info.size || (info.size > 0 && block == nullptr)) {
    hly::standin::ReportViolation("FakeManagedClient: " + name + " called with a block of " + std::to_string(size) +
                                  " bytes, expects " + std::to_string(info.size));
    return 1;
  }
  {
    std::lock_guard lock(lock_);
    // Returns before the block is read or written, so a forced failure leaves the caller's data as
    // it was.
    if (auto it = results_.find(name); it != results_.end() && it->second != 0) return it->second;
  }
  auto* b = static_cast<std::uint8_t*>(block);
  if (name == "InitNativeTracker") {
    std::memcpy(&tracker_, b, 8);
  } else if (name == "Update") {
    float dt;
    std::memcpy(&dt, b, 4);
    updates_.push_back(dt);
  } else if (name == "BindNative") {
    // A copy, so TableWord doesn't see what the caller later writes to its own block.
    std::memcpy(table_.data(), b, kNativeTableSize);
    bound_ = true;
  } else if (name == "GetManagedBinding") {
    std::memcpy(b, contexts_.data(), kManagedTableSize);
  } else if (name == "CaptureReconnectState") {
    const auto pattern = ReconnectPattern();
    std::memcpy(b, pattern.data(), pattern.size());
  } else if (name == "BeginRestoreAfterLoad") {
    restored_.assign(b, b + kReconnectSize);
  } else if (name == "IsRestoreAfterLoadComplete") {
    WriteI32(b, 0, restoreComplete_);
  } else if (name == "IsCleanUpBeforeUnloadComplete") {
    WriteI32(b, 0, cleanupComplete_);
  } else if (name == "GetNativeComponentCount") {
    WriteI32(b, 0, static_cast<std::int32_t>(components_.size()));
  } else if (name == "GetNativeComponentEntry") {
    // The index comes in at 0. The name's length goes out at 4 and its UTF-16 units at 8; room for
    // 2048 of them ends at 8 + 4096 = 4104, where the component's size follows.
    const std::int32_t index = ReadI32(b, 0);
    if (index < 0 || static_cast<std::size_t>(index) >= components_.size()) return 2;
    const Component& c = components_[index];
    const std::size_t units = std::min<std::size_t>(c.name.size(), 2048);
    WriteI32(b, 4, static_cast<std::int32_t>(units));
    std::memcpy(b + 8, c.name.data(), units * 2);
    WriteI32(b, 4104, c.size);
    b[4108] = c.blittable ? 1 : 0;
    // Written over the true length last, so a test can make the length disagree with the text.
    if (auto it = nameLengths_.find(name); it != nameLengths_.end()) WriteI32(b, 4, it->second);
  } else if (name == "ResolveNativeComponentName") {
    const std::int32_t n = ReadI32(b, 0);
    // At most 2047 units are taken from the input, whose field of 2048 units starts at 4 and ends
    // at 4100, where the output length stands.
    if (n < 0 || n > 2047) return 2;
    std::u16string input(n, u'\0');
    std::memcpy(input.data(), b + 4, static_cast<std::size_t>(n) * 2);
    auto it = resolved_.find(input);
    // A name without a mapping resolves to itself.
    const std::u16string& out = it != resolved_.end() ? it->second : input;
    const std::size_t units = std::min<std::size_t>(out.size(), 2048);
    WriteI32(b, 4100, static_cast<std::int32_t>(units));
    std::memcpy(b + 4104, out.data(), units * 2);
    if (auto it = nameLengths_.find(name); it != nameLengths_.end()) WriteI32(b, 4100, it->second);
  } else if (name == "SnippetCount") {
    WriteI32(b, 0, static_cast<std::int32_t>(snippets_.size()));
  } else if (name == "SnippetEntry") {
    const std::int32_t index = ReadI32(b, 0);
    // An index out of range still returns 0; only the 1 written at offset 4 marks an entry as
    // found.
    if (index >= 0 && static_cast<std::size_t>(index) < snippets_.size()) {
      const Snippet& s = snippets_[index];
      WriteI32(b, 4, 1);
      const std::size_t n = std::min<std::size_t>(s.name.size(), 128);
      // The full length, though at most 128 bytes are copied: a name of 130 bytes reports 130. The
      // count of kinds below is the clamped one instead.
      WriteI32(b, 8, static_cast<std::int32_t>(s.name.size()));
      if (n != 0) std::memcpy(b + 12, s.name.data(), n);
      const std::size_t k = std::min<std::size_t>(s.kinds.size(), 16);
      WriteI32(b, 140, static_cast<std::int32_t>(k));
      if (k != 0) std::memcpy(b + 144, s.kinds.data(), k);
    }
  } else if (name == "CallSnippet" || name == "SnippetBegin") {
    // Clamped to the name field, which runs from 4 to 132: a length of 200 reads 128 bytes, a
    // negative one none.
    const std::int32_t n = std::clamp(ReadI32(b, 0), 0, 128);
    const std::string snippet(reinterpret_cast<const char*>(b + 4), n);
    const std::int32_t count = std::max(ReadI32(b, 132), 0);
    const std::uint8_t* args;
    std::memcpy(&args, b + 136, 8);
    std::vector<std::uint8_t> copy;
    // Each argument takes 32 bytes, so 3 of them copy 96. The copy lets a begun snippet keep its
    // arguments after the caller's memory is gone.
    if (args != nullptr) copy.assign(args, args + static_cast<std::size_t>(count) * 32);
    if (name == "SnippetBegin") {
      // Nothing runs yet: the body is called by the next SnippetPoll. A second begin replaces the
      // one that is waiting.
      running_ = Running{snippet, std::move(copy), count};
    } else {
      // An unknown name leaves the result fields untouched and still returns 0.
      for (const Snippet& s : snippets_) {
        if (s.name != snippet) continue;
        std::uint8_t result[32] = {};
        const bool ok = s.body(copy.data(), count, result);
        WriteI32(b, 144, ok ? 1 : 0);
        WriteI32(b, 148, ok ? 1 : 0);
        std::memcpy(b + 152, result, 32);
        WriteSnippetText(b + 184, snippetTexts_, s.name);
      }
    }
  } else if (name == "SnippetPoll") {
    // The first poll runs the body and reports it finished in the same call. The reset below makes
    // later polls write nothing until another SnippetBegin.
    if (running_) {
      for (const Snippet& s : snippets_) {
        if (s.name != running_->name) continue;
        std::uint8_t result[32] = {};
        const bool ok = s.body(running_->args.data(), running_->count, result);
        WriteI32(b, 0, 1);
        WriteI32(b, 4, ok ? 1 : 0);
        WriteI32(b, 8, ok ? 1 : 0);
        std::memcpy(b + 16, result, 32);
        WriteSnippetText(b + 48, snippetTexts_, s.name);
      }
      running_.reset();
    }
  } else if (name == "SnippetCancel") {
    // Cancelled before a poll, the snippet's body never runs.
    running_.reset();
  }
  return 0;
}

std::uint64_t FakeManagedClient::OnTyped(int method, const std::array<std::uint64_t, 6>& args) {
  const std::string name = kTyped[method].name;
  std::unique_lock lock(lock_);
  calls_.push_back(name);
  typed_.push_back({name, args});
  if (auto it = answers_.find(name); it != answers_.end()) {
    // Copied before unlocking, since another thread may replace the entry while the answer runs;
    // unlocked, so the answer may use the client.
    auto answer = it->second;
    lock.unlock();
    return answer(args);
  }
  if (kTyped[method].type == std::u16string_view(HLY_POLICY_TYPE)) {
    // Only the low 32 bits belong to the type id; the upper half of an argument word need not be
    // clear.
    const auto typeId = static_cast<std::uint32_t>(args[1]);
    // The narrowest setting wins: actor, then type id, then method, and 0 when none is set. With
    // true for the method and false for type 7, a call with type 7 gets 0 and one with type 8 gets
    // 1, unless its actor has a setting.
    if (auto it = policyForActor_.find({name, args[2]}); it != policyForActor_.end()) return it->second ? 1 : 0;
    if (auto it = policyFor_.find({name, typeId}); it != policyFor_.end()) return it->second ? 1 : 0;
    auto it = policy_.find(name);
    return it != policy_.end() && it->second ? 1 : 0;
  }
  if (name == "RegisterNativeGameEventHandler") {
    std::array<std::uint64_t, 2> closure{};
    // Both words are copied, so the caller's closure needs to live only for this call. Registering
    // a type id again replaces its handler.
    std::memcpy(closure.data(), reinterpret_cast<const void*>(args[2]), 16);
    gameHandlers_[static_cast<std::uint32_t>(args[1])] = closure;
  } else if (name == "SetCultureNative") {
    const auto* text = reinterpret_cast<const char16_t*>(args[0]);
    // Copies up to the terminating zero; a null pointer clears the culture.
    culture_ = text != nullptr ? std::u16string(text) : std::u16string();
  }
  return 0;
}

}  // namespace hly::test
