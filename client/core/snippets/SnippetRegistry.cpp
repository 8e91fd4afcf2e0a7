/*
 * Stores snippets by name and runs them after checking their arguments. Registration goes through
 * Store; Invoke finds the entry, compares the arguments with its kinds, then calls its Starter or
 * its Invoker. Failures found on the way come back as an outcome with a message. The changing
 * methods take SnippetLock themselves, while Find, Invoke and WriteCatalog rely on the caller
 * holding it.
 */
#include "client/core/snippets/SnippetRegistry.h"

namespace Keel::SnippetRuntime {

// Recursive, so a thread already holding it can still register or remove entries.
std::recursive_mutex& SnippetLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The coroutine handle is taken out of the source, so only one object destroys the frame.
SnippetExecution::SnippetExecution(SnippetExecution&& other) noexcept
    : HasOutcome(other.HasOutcome),
      Outcome(std::move(other.Outcome)),
      Task(std::exchange(other.Task, {})),
      Finish(std::move(other.Finish)) {}

SnippetExecution& SnippetExecution::operator=(SnippetExecution&& other) noexcept {
  if (this != &other) {
    // The frame held so far is owned here and would leak if merely overwritten.
    if (Task) Task.destroy();
    HasOutcome = other.HasOutcome;
    Outcome = std::move(other.Outcome);
    Task = std::exchange(other.Task, {});
    Finish = std::move(other.Finish);
  }
  return *this;
}

SnippetExecution::~SnippetExecution() {
  if (Task) Task.destroy();
}

namespace detail {
// Rethrows to learn the exception's type; Ok keeps its default and only the message is set.
InvokeOutcome ThrownOutcome(std::exception_ptr error) {
  InvokeOutcome outcome;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    outcome.Message = std::string("snippet threw: ") + e.what();
  } catch (...) {
    outcome.Message = "snippet threw a non-standard exception";
  }
  return outcome;
}
}  // namespace detail

namespace {

InvokeOutcome Failed(std::string message) {
  InvokeOutcome outcome;
  outcome.Message = std::move(message);
  return outcome;
}

std::string DescribeParameters(const std::vector<SnippetValueKind>& kinds) {
  std::string text = "(";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) text += ", ";
    text += SnippetArgName(i) + ": " + std::string(KindDisplayName(static_cast<std::uint8_t>(kinds[i])));
  }
  return text + ")";
}

std::string DescribeArguments(const SnippetValue* args, std::int32_t count) {
  std::string text = "(";
  for (std::int32_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += SnippetArgName(static_cast<std::size_t>(i)) + ": " + std::string(KindDisplayName(args[i].Kind));
  }
  return text + ")";
}

// Lowest byte first, whatever the machine's order: 300 (0x12C) becomes 2C 01 00 00.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

SnippetRegistry& SnippetRegistry::Instance() {
  static SnippetRegistry registry;
  return registry;
}

void SnippetRegistry::Store(SnippetEntry entry) {
  std::lock_guard lock(SnippetLock());
  // Copied first, because the entry that owns the name is moved from in the next statement.
  std::string key = entry.Name;
  entries_[std::move(key)] = std::move(entry);
}

void SnippetRegistry::AddEntry(std::string name, std::uint8_t native, std::vector<SnippetValueKind> kinds,
                               InvokeFn invoke) {
  SnippetEntry entry;
  entry.Name = std::move(name);
  entry.Native = native;
  entry.Kinds = std::move(kinds);
  entry.Invoker = std::move(invoke);
  Store(std::move(entry));
}

void SnippetRegistry::RemoveManagedEntries() {
  std::lock_guard lock(SnippetLock());
  std::erase_if(entries_, [](const auto& item) { return item.second.Native == 0; });
}

// The pointer stays valid until that entry is removed; adding other names does not move it. Null
// when the name is unknown.
const SnippetEntry* SnippetRegistry::Find(const std::string& name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::string> SnippetRegistry::CheckArguments(const std::string& name,
                                                           const std::vector<SnippetValueKind>& kinds,
                                                           const SnippetValue* args, std::int32_t count) {
  if (args == nullptr || count < 0) count = 0;
  const std::string expects = "snippet '" + name + "' expects " + DescribeParameters(kinds) + "; got ";
  // The count is compared before the kinds, so the loop below can index both lists with the same
  // i.
  if (static_cast<std::size_t>(count) != kinds.size()) {
    return expects + std::to_string(count) + " args " + DescribeArguments(args, count);
  }
  for (std::int32_t i = 0; i < count; ++i) {
    if (args[i].Kind != static_cast<std::uint8_t>(kinds[static_cast<std::size_t>(i)])) {
      // Argument numbers in the message start at 1: a wrong kind at index 1 reads "arg 2".
      return expects + DescribeArguments(args, count) + ": arg " + std::to_string(i + 1) + " '" +
             SnippetArgName(static_cast<std::size_t>(i)) + "' is " + std::string(KindDisplayName(args[i].Kind)) +
             ", expected " + std::string(KindDisplayName(static_cast<std::uint8_t>(kinds[static_cast<std::size_t>(i)])));
    }
  }
  return std::nullopt;
}

SnippetExecution SnippetRegistry::Invoke(const std::string& name, const SnippetValue* args, std::int32_t count,
                                         std::stop_token stop) const {
  const SnippetEntry* entry = Find(name);
  if (entry == nullptr) return SnippetExecution(Failed("unknown snippet '" + name + "'"));
  // Repeated from CheckArguments, which adjusts only its own copy; the snippet must also receive
  // the corrected count.
  if (args == nullptr || count < 0) count = 0;
  if (auto mismatch = CheckArguments(name, entry->Kinds, args, count)) return SnippetExecution(Failed(std::move(*mismatch)));
  // A Starter returns an execution that may still hold a coroutine to resume; an Invoker's result
  // is already complete and gets wrapped as an outcome.
  if (entry->Starter) return entry->Starter(args, count, std::move(stop));
  if (!entry->Invoker) return SnippetExecution(Failed("internal: no result"));
  return SnippetExecution(entry->Invoker(args, count, std::move(stop)));
}

// Layout: entry count, then for each entry the name length and bytes, the native flag, the
// parameter count and, per parameter, name length, name and kind. Names carry no terminator. A
// single snippet "ab" without parameters takes 4 + 4 + 2 + 1 + 4 = 15 bytes. Entries come out in
// name order, as the map sorts them.
std::vector<std::uint8_t> SnippetRegistry::WriteCatalog() const {
  std::vector<std::uint8_t> out;
  PutU32(out, static_cast<std::uint32_t>(entries_.size()));
  for (const auto& [name, entry] : entries_) {
    PutU32(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(entry.Native);
    PutU32(out, static_cast<std::uint32_t>(entry.Kinds.size()));
    for (std::size_t i = 0; i < entry.Kinds.size(); ++i) {
      const std::string param = SnippetArgName(i);
      PutU32(out, static_cast<std::uint32_t>(param.size()));
      out.insert(out.end(), param.begin(), param.end());
      out.push_back(static_cast<std::uint8_t>(entry.Kinds[i]));
    }
  }
  return out;
}

}  // namespace Keel::SnippetRuntime
