// Every snippet the exports can start: native ones registered at library load, managed ones at
// start-up. Checks each call's arguments against the recorded kinds and writes the catalog bytes.
#pragma once

#include <bit>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/core/snippets/SnippetTask.h"
#include "client/core/snippets/SnippetTypes.h"

namespace Keel::SnippetRuntime {

// One lock for the runner, the registry's managed registration and the catalog buffer: the exports
// may be called from threads other than the game thread.
std::recursive_mutex& SnippetLock();

using InvokeFn = std::function<InvokeOutcome(const SnippetValue*, std::int32_t, std::stop_token)>;

class SnippetExecution {
 public:
  SnippetExecution() = default;
  explicit SnippetExecution(InvokeOutcome outcome) : HasOutcome(true), Outcome(std::move(outcome)) {}
  SnippetExecution(std::coroutine_handle<> task, std::function<InvokeOutcome()> finish)
      : Task(task), Finish(std::move(finish)) {}
  SnippetExecution(SnippetExecution&& other) noexcept;
  SnippetExecution& operator=(SnippetExecution&& other) noexcept;
  SnippetExecution(const SnippetExecution&) = delete;
  SnippetExecution& operator=(const SnippetExecution&) = delete;
  ~SnippetExecution();

  bool HasOutcome = false;
  InvokeOutcome Outcome;
  std::coroutine_handle<> Task;  // owned
  std::function<InvokeOutcome()> Finish;
};

using StartFn = std::function<SnippetExecution(const SnippetValue*, std::int32_t, std::stop_token)>;

struct SnippetEntry {
  std::string Name;
  std::uint8_t Native = 1;
  std::vector<SnippetValueKind> Kinds;
  InvokeFn Invoker;
  StartFn Starter;
};

namespace detail {
template <class T>
struct ParamKind;
template <>
struct ParamKind<std::int32_t> {
  static constexpr SnippetValueKind kind = SnippetValueKind::Int32;
  static std::int32_t Get(const SnippetValue& v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.Value)); }
};
template <>
struct ParamKind<std::int64_t> {
  static constexpr SnippetValueKind kind = SnippetValueKind::Int64;
  static std::int64_t Get(const SnippetValue& v) { return static_cast<std::int64_t>(v.Value); }
};
template <>
struct ParamKind<double> {
  static constexpr SnippetValueKind kind = SnippetValueKind::Double;
  static double Get(const SnippetValue& v) { return std::bit_cast<double>(v.Value); }
};
template <>
struct ParamKind<hly::WString> {
  static constexpr SnippetValueKind kind = SnippetValueKind::String;
  static hly::WString Get(const SnippetValue& v) { return StringArgument(v); }
};
template <>
struct ParamKind<void*> {
  static constexpr SnippetValueKind kind = SnippetValueKind::Pointer;
  static void* Get(const SnippetValue& v) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v.Value)); }
};

inline void EncodeResult(std::vector<std::uint8_t>& out, std::int32_t v) { SnippetWire::WriteInt32(out, v); }
inline void EncodeResult(std::vector<std::uint8_t>& out, std::int64_t v) { SnippetWire::WriteInt64(out, v); }
inline void EncodeResult(std::vector<std::uint8_t>& out, bool v) { SnippetWire::WriteBool(out, v); }
inline void EncodeResult(std::vector<std::uint8_t>& out, void* v) { SnippetWire::WritePointer(out, v); }
inline void EncodeResult(std::vector<std::uint8_t>& out, const hly::WString& v) { out = EncodeWideResult(v); }

template <class R>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<SnippetTask<T>> : std::true_type {
  using Value = T;
};

// Turns a thrown exception into the snippet's failure.
InvokeOutcome ThrownOutcome(std::exception_ptr error);

template <class T>
InvokeOutcome CompleteTask(std::coroutine_handle<typename SnippetTask<T>::promise_type> handle) {
  auto& promise = handle.promise();
  if (promise.Error) return ThrownOutcome(promise.Error);
  InvokeOutcome outcome;
  outcome.Ok = true;
  if (promise.ReturnValue) EncodeResult(outcome.Result, *promise.ReturnValue);
  return outcome;
}
}  // namespace detail

class SnippetRegistry {
 public:
  static SnippetRegistry& Instance();
  SnippetRegistry() = default;  // tests build registries of their own

  // A native snippet: fn's parameters, then a stop token.
  template <class R, class... P>
  void Register(std::string name, R (*fn)(P...)) {
    static_assert(sizeof...(P) >= 1, "a snippet function ends with a stop token");
    Registrar<R, std::index_sequence_for<P...>, P...>::Run(*this, std::move(name), fn);
  }

  // A managed entry (native flag 0); replaces any entry of that name.
  void AddEntry(std::string name, std::uint8_t native, std::vector<SnippetValueKind> kinds, InvokeFn invoke);

  // Drops every managed entry (native flag 0), so a repeated registration leaves none stale.
  void RemoveManagedEntries();

  // Callers hold SnippetLock() for the next three.
  const SnippetEntry* Find(const std::string& name) const;
  SnippetExecution Invoke(const std::string& name, const SnippetValue* args, std::int32_t count, std::stop_token stop) const;
  std::vector<std::uint8_t> WriteCatalog() const;

  // The first mismatch of the arguments against the kinds, or none.
  static std::optional<std::string> CheckArguments(const std::string& name, const std::vector<SnippetValueKind>& kinds,
                                                   const SnippetValue* args, std::int32_t count);

 private:
  void Store(SnippetEntry entry);

  template <class R, class Seq, class... P>
  struct Registrar;
  template <class R, std::size_t... I, class... P>
  struct Registrar<R, std::index_sequence<I...>, P...> {
    using Params = std::tuple<P...>;
    static constexpr std::size_t N = sizeof...(P) - 1;
    static_assert(std::is_same_v<std::tuple_element_t<N, Params>, std::stop_token>,
                  "a snippet function ends with a stop token");
    template <std::size_t K>
    using Param = std::remove_cvref_t<std::tuple_element_t<K, Params>>;

    template <std::size_t... J>
    static auto Call(R (*fn)(P...), const SnippetValue* args, std::stop_token stop, std::index_sequence<J...>) {
      return fn(detail::ParamKind<Param<J>>::Get(args[J])..., std::move(stop));
    }

    static void Run(SnippetRegistry& registry, std::string name, R (*fn)(P...)) {
      SnippetEntry entry;
      entry.Name = std::move(name);
      entry.Native = 1;
      entry.Kinds = KindsOf(std::make_index_sequence<N>());
      if constexpr (detail::IsTask<R>::value) {
        using T = typename detail::IsTask<R>::Value;
        entry.Starter = [fn](const SnippetValue* args, std::int32_t, std::stop_token stop) -> SnippetExecution {
          // The conversion is guarded too: a throwing start would otherwise be tried again every tick.
          try {
            auto handle = Call(fn, args, std::move(stop), std::make_index_sequence<N>()).Release();
            return SnippetExecution(handle, [handle] { return detail::CompleteTask<T>(handle); });
          } catch (...) {
            return SnippetExecution(detail::ThrownOutcome(std::current_exception()));
          }
        };
      } else {
        entry.Invoker = [fn](const SnippetValue* args, std::int32_t, std::stop_token stop) -> InvokeOutcome {
          InvokeOutcome outcome;
          try {
            if constexpr (std::is_void_v<R>) {
              Call(fn, args, std::move(stop), std::make_index_sequence<N>());
            } else {
              const R value = Call(fn, args, std::move(stop), std::make_index_sequence<N>());
              detail::EncodeResult(outcome.Result, value);
            }
            outcome.Ok = true;
          } catch (...) {
            return detail::ThrownOutcome(std::current_exception());
          }
          return outcome;
        };
      }
      registry.Store(std::move(entry));
    }

    template <std::size_t... J>
    static std::vector<SnippetValueKind> KindsOf(std::index_sequence<J...>) {
      return {detail::ParamKind<Param<J>>::kind...};
    }
  };

  std::map<std::string, SnippetEntry> entries_;
};

// Registers one native snippet during the library's static initialisation.
struct SnippetRegistration {
  template <class R, class... P>
  SnippetRegistration(const char* name, R (*fn)(P...)) {
    SnippetRegistry::Instance().Register(name, fn);
  }
};

}  // namespace Keel::SnippetRuntime
