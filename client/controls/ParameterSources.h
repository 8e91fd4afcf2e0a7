// Mirrored pawn values as parameters: a typed slot over a source in the game, holding what it read
// last, what it read before and a value forced on the game until released. Plain templates, no
// virtual calls: per tick they use pointers, offsets and bool-property descriptors found once by
// their owner. Game thread only.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/Core/HAL/UnrealMemory.hpp>
#include <Unreal/FProperty.hpp>
#include <Unreal/Property/FBoolProperty.hpp>
#include <Unreal/UObject.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/contracts/ControlTypes.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/UnrealValues.h"

namespace Keel::Control {

// The parameter's Id: the process-wide counter before its increment.
std::int32_t NextParameterId();

struct HookHandle {
  std::int32_t ParameterId = 0;
  std::int32_t Sequence = 0;
};

template <typename Fn>
struct HookEntry {
  HookHandle Handle;
  Fn Call;
};
template <typename Fn>
using HookList = std::vector<HookEntry<Fn>>;

// Appends a hook to one of a parameter's lists under the parameter's next handle.
template <typename Fn>
HookHandle AppendHook(HookList<Fn>& list, std::int32_t id, std::int32_t& counter, Fn hook) {
  const HookHandle handle{id, ++counter};
  list.push_back({handle, std::move(hook)});
  return handle;
}

// The end of every successful apply: the retrigger is spent, the value is the last applied one, and
// a value forced once is released.
template <typename Param, typename T>
void FinishApply(Param& param, const T& value) {
  param.Retrigger = false;
  param.LastApplied = value;
  if (param.ForceOnce) {
    param.Forced.reset();
    param.ForceOnce = false;
  }
}

namespace ParamDetail {
// The null-source lines, one pair per source family.
void LogNullPointerGet();
void LogNullPointerSet();
void LogNullBoolGet();
void LogNullBoolSet();
void LogNullObjectGet();
void LogNullObjectSet();
void LogAliasedElement(const void* element, const void* data, std::int32_t max, std::int32_t num, std::size_t size);
[[noreturn]] void ThrowInvariants();
[[noreturn]] void ThrowOutOfBounds(std::int32_t index, std::int32_t count);
std::int64_t SteadyNanoseconds();

// The process-wide zero value a null source reads as.
template <typename T>
const T& Default() {
  static const T value{};
  return value;
}
}  // namespace ParamDetail

// ---- object sources ----

// An engine object found by a resolver, pinned while cached, looked up again only when it died and
// at most once per second while the resolver finds nothing.
class GCCacheHelperSource {
 public:
  using Resolver = std::function<UObject*()>;
  using Clock = std::int64_t (*)();
  static constexpr std::int64_t kRetryNs = 1'000'000'000;

  explicit GCCacheHelperSource(Resolver resolver, Clock clock = &ParamDetail::SteadyNanoseconds)
      : resolver_(std::move(resolver)), clock_(clock) {}
  UObject* Get();

 private:
  Resolver resolver_;
  Clock clock_;
  PinnedObject cached_;
  std::int64_t nextRetryNs_ = 0;
};

inline UObject* ResolveObject(UObject* object) { return object; }
inline UObject* ResolveObject(GCCacheHelperSource* source) { return source != nullptr ? source->Get() : nullptr; }

// ---- value sources ----

template <typename T>
struct PtrSource {
  T* Pointer = nullptr;
  T Get() const {
    if (Pointer == nullptr) {
      ParamDetail::LogNullPointerGet();
      return ParamDetail::Default<T>();
    }
    return *Pointer;
  }
  void Set(const T& value) {
    if (Pointer == nullptr) return ParamDetail::LogNullPointerSet();
    *Pointer = value;
  }
};

template <typename T>
struct PtrSetterSource {
  T* Pointer = nullptr;
  std::function<void(PtrSetterSource&, const T&)> Setter;
  T Get() const {
    if (Pointer == nullptr) {
      ParamDetail::LogNullPointerGet();
      return ParamDetail::Default<T>();
    }
    return *Pointer;
  }
  void Set(const T& value) {
    if (Pointer == nullptr) return ParamDetail::LogNullPointerSet();
    Setter(*this, value);
  }
};

template <typename T>
struct FuncSource {
  std::function<T(FuncSource&)> Getter;
  std::function<void(FuncSource&, const T&)> Setter;
  T Get() { return Getter(*this); }
  void Set(const T& value) { Setter(*this, value); }
};

template <typename Obj>
struct UnrealBoolPropertySource {
  Obj Object{};
  RC::Unreal::FBoolProperty* Property = nullptr;
  std::uint8_t* Byte() {
    UObject* object = ResolveObject(Object);
    if (object == nullptr || Property == nullptr) return nullptr;
    return reinterpret_cast<std::uint8_t*>(object) + Property->GetOffset_Internal() + Property->GetByteOffset();
  }
  bool Get() {
    const std::uint8_t* byte = Byte();
    if (byte == nullptr) {
      ParamDetail::LogNullBoolGet();
      return false;
    }
    return (*byte & Property->GetFieldMask()) != 0;
  }
  void Set(bool value) {
    std::uint8_t* byte = Byte();
    if (byte == nullptr) return ParamDetail::LogNullBoolSet();
    *byte = static_cast<std::uint8_t>((*byte & ~Property->GetFieldMask()) | (value ? Property->GetByteMask() : 0));
  }
};

template <typename T, typename Obj = GCCacheHelperSource>
struct UnrealPropertyOffsetSource {
  Obj* Object = nullptr;
  std::int64_t Offset = 0;
  // The value in place (null when the object source yields nothing; logged).
  T* Pointer() {
    UObject* object = ResolveObject(Object);
    if (object == nullptr) return nullptr;
    return reinterpret_cast<T*>(reinterpret_cast<std::uint8_t*>(object) + Offset);
  }
  T Get() {
    T* at = Pointer();
    if (at == nullptr) {
      ParamDetail::LogNullObjectGet();
      return ParamDetail::Default<T>();
    }
    T value;
    std::memcpy(static_cast<void*>(&value), at, sizeof(T));
    return value;
  }
  void Set(const T& value) {
    T* at = Pointer();
    if (at == nullptr) return ParamDetail::LogNullObjectSet();
    std::memcpy(static_cast<void*>(at), &value, sizeof(T));
  }
};

// ---- engine arrays ----

// An engine array in place: {Data, ArrayNum, ArrayMax}, grown and shrunk by the engine's default
// slack rules through the engine allocator, so the engine cannot tell the plug-in's changes apart.
template <typename Elem>
struct EngineArray {
  Elem* Data;
  std::int32_t ArrayNum;
  std::int32_t ArrayMax;
};
static_assert(sizeof(EngineArray<Brig::Unreal::FGameplayTag>) == 16);

namespace EngineArrayOps {

template <typename Array>
void CheckInvariants(const Array& array) {
  if (array.ArrayNum < 0 || array.ArrayNum > array.ArrayMax) ParamDetail::ThrowInvariants();
}
template <typename Array>
void CheckIndex(const Array& array, std::int32_t index) {
  CheckInvariants(array);
  if (index < 0 || index >= array.ArrayNum) ParamDetail::ThrowOutOfBounds(index, array.ArrayNum);
}
template <typename Array>
auto At(const Array& array, std::int32_t index) {
  CheckIndex(array, index);
  return array.Data[index];
}

template <typename Array>
void Resize(Array& array, std::int32_t capacity) {
  using Elem = std::remove_pointer_t<decltype(array.Data)>;
  if (capacity == 0) {
    RC::Unreal::FMemory::Free(array.Data);
    array.Data = nullptr;
  } else {
    array.Data = static_cast<Elem*>(
        RC::Unreal::FMemory::Realloc(array.Data, static_cast<std::size_t>(capacity) * sizeof(Elem), alignof(Elem)));
  }
  array.ArrayMax = capacity;
}

// The capacity the engine grows to for `count` elements.
template <typename Elem>
std::int32_t GrowCapacity(std::int32_t count, std::int32_t currentMax) {
  std::int64_t wanted = 4;
  if (currentMax != 0) {
    wanted = count + 3LL * count / 8 + 16;
  } else if (count > 4) {
    wanted = count;
  }
  const std::size_t bytes = RC::Unreal::FMemory::QuantizeSize(static_cast<std::size_t>(wanted) * sizeof(Elem), alignof(Elem));
  const std::int64_t quantized = static_cast<std::int64_t>(bytes / sizeof(Elem));
  return quantized < count ? INT32_MAX : static_cast<std::int32_t>(std::min<std::int64_t>(quantized, INT32_MAX));
}

template <typename Array, typename Elem>
void Add(Array& array, const Elem& element) {
  const Elem* data = array.Data;
  if (data != nullptr && &element >= data && &element < data + array.ArrayMax) {
    ParamDetail::LogAliasedElement(&element, data, array.ArrayMax, array.ArrayNum, sizeof(Elem));
  }
  CheckInvariants(array);
  // Copied before the storage may move: the element may live in it.
  const Elem copy = element;
  const std::int32_t count = array.ArrayNum + 1;
  if (count > array.ArrayMax) Resize(array, GrowCapacity<Elem>(count, array.ArrayMax));
  array.Data[array.ArrayNum] = copy;
  array.ArrayNum = count;
}

template <typename Array>
void RemoveAt(Array& array, std::int32_t index) {
  using Elem = std::remove_pointer_t<decltype(array.Data)>;
  CheckIndex(array, index);
  std::memmove(static_cast<void*>(array.Data + index), array.Data + index + 1,
               static_cast<std::size_t>(array.ArrayNum - index - 1) * sizeof(Elem));
  --array.ArrayNum;
  const std::int64_t slack = static_cast<std::int64_t>(array.ArrayMax) - array.ArrayNum;
  const bool tooManySlackBytes = slack * static_cast<std::int64_t>(sizeof(Elem)) >= 16384;
  const bool tooManySlackElements = 3LL * array.ArrayNum < 2LL * array.ArrayMax;
  if ((tooManySlackBytes || tooManySlackElements) && (slack > 64 || array.ArrayNum == 0)) {
    std::int32_t capacity = array.ArrayNum;
    if (capacity > 0) {
      capacity = static_cast<std::int32_t>(
          RC::Unreal::FMemory::QuantizeSize(static_cast<std::size_t>(capacity) * sizeof(Elem), alignof(Elem)) / sizeof(Elem));
    }
    Resize(array, capacity);
  }
}

}  // namespace EngineArrayOps

// An object chosen from an engine array of objects by a selector; the array is a property of an
// object source. Not valid when the property was not found: it then yields null. A null object reads
// as the empty array (logged by the array source).
template <typename T, typename ArraySource = UnrealPropertyOffsetSource<EngineArray<UObject*>>,
          typename Obj = GCCacheHelperSource>
struct SelectSource {
  using Array = EngineArray<UObject*>;
  std::function<T(SelectSource&, const Array&)> Selector;
  ArraySource Source;
  bool Valid = false;
  T Get() {
    if (!Valid) return T{};
    const Array array = Source.Get();
    return Selector(*this, array);
  }
};

// The empty container a null source gives: add and remove leave it empty.
Brig::Unreal::FGameplayTagContainer& EmptyTagContainer();

inline Brig::Unreal::FGameplayTagContainer& ContainerOf(PtrSource<Brig::Unreal::FGameplayTagContainer>& source) {
  if (source.Pointer == nullptr) {
    ParamDetail::LogNullPointerGet();
    return EmptyTagContainer();
  }
  return *source.Pointer;
}
template <typename Obj>
Brig::Unreal::FGameplayTagContainer& ContainerOf(UnrealPropertyOffsetSource<Brig::Unreal::FGameplayTagContainer, Obj>& source) {
  Brig::Unreal::FGameplayTagContainer* at = source.Pointer();
  if (at == nullptr) {
    ParamDetail::LogNullObjectGet();
    return EmptyTagContainer();
  }
  return *at;
}

// The tag arrays of a tag container reached through a container source (a PtrSource or an
// UnrealPropertyOffsetSource of FGameplayTagContainer); a null container is the empty one.
template <typename ContainerSource>
struct GameplayTagsSource {
  ContainerSource Container;
  Brig::Unreal::FGameplayTagContainer::TagArray& Array() { return ContainerOf(Container).GameplayTags; }
};
template <typename ContainerSource>
struct ParentTagsSource {
  ContainerSource Container;
  Brig::Unreal::FGameplayTagContainer::TagArray& Array() { return ContainerOf(Container).ParentTags; }
};

// One engine array of a container as a parameter's collection.
template <typename Elem, typename ArraySelect>
struct ArrayRefParamSource {
  ArraySelect Select;
  std::int32_t Count() { return Select.Array().ArrayNum; }
  Elem At(std::int32_t index) { return EngineArrayOps::At(Select.Array(), index); }
  void Add(const Elem& element) {
    auto& array = Select.Array();
    if (&array == &EmptyTagContainer().GameplayTags || &array == &EmptyTagContainer().ParentTags) return;
    EngineArrayOps::Add(array, element);
  }
  void RemoveAt(std::int32_t index) {
    auto& array = Select.Array();
    if (&array == &EmptyTagContainer().GameplayTags || &array == &EmptyTagContainer().ParentTags) return;
    EngineArrayOps::RemoveAt(array, index);
  }
};

// ---- parameters ----

template <typename T, typename Source>
class ForcedParam {
 public:
  using Hook = std::function<void(ForcedParam&, const T&)>;

  ForcedParam(Source source, bool valid) : Id(NextParameterId()), source(std::move(source)), Valid(valid) {}
  // A source with its validity, as an owner's resolver returns it.
  explicit ForcedParam(std::pair<Source, bool> bound) : ForcedParam(std::move(bound.first), bound.second) {}
  ForcedParam(const ForcedParam&) = delete;
  ForcedParam& operator=(const ForcedParam&) = delete;

  std::int32_t Id;
  std::int32_t HookCounter = 0;
  Source source;
  bool Valid;
  std::optional<T> Forced;
  std::optional<T> LastApplied;
  std::optional<T> Current;
  std::optional<T> Previous;
  bool ForceOnce = false;
  HookList<Hook> BeforeApply;
  HookList<Hook> AfterApply;
  HookList<Hook> BeforeRefresh;
  HookList<Hook> AfterRefresh;
  bool Retrigger = false;

  HookHandle AddHook(HookList<Hook>& list, Hook hook) { return AppendHook(list, Id, HookCounter, std::move(hook)); }

  void Refresh(double = 0) {
    if (!Valid) return;
    Previous = Current;
    const T value = source.Get();
    Run(BeforeRefresh, value);
    Current = value;
    Run(AfterRefresh, value);
  }

  void Apply(double = 0) {
    if (!Valid || !Forced) return;
    const T value = *Forced;
    Run(BeforeApply, value);
    source.Set(value);
    Run(AfterApply, value);
    FinishApply(*this, value);
  }

 private:
  void Run(HookList<Hook>& list, const T& value) {
    for (auto& entry : list) entry.Call(*this, value);
  }
};

template <typename Elem, typename ArraySource>
class ForcedCollectionParam {
 public:
  using Hook = std::function<void(ForcedCollectionParam&)>;
  using ElementHook = std::function<void(ForcedCollectionParam&, const Elem&, bool removed)>;

  ForcedCollectionParam(ArraySource source, bool valid)
      : Id(NextParameterId()), source(std::move(source)), Valid(valid) {}
  explicit ForcedCollectionParam(std::pair<ArraySource, bool> bound)
      : ForcedCollectionParam(std::move(bound.first), bound.second) {}
  ForcedCollectionParam(const ForcedCollectionParam&) = delete;
  ForcedCollectionParam& operator=(const ForcedCollectionParam&) = delete;

  std::int32_t Id;
  std::int32_t HookCounter = 0;
  ArraySource source;
  bool Valid;
  bool ForcedEngaged = false;
  bool LastAppliedEngaged = false;
  bool CurrentEngaged = false;
  bool PreviousEngaged = false;
  bool ForceOnce = false;
  std::vector<Elem> Forced;
  std::vector<Elem> LastApplied;
  std::vector<Elem> Current;
  std::vector<Elem> Previous;
  std::vector<Elem> Excluded;
  HookList<Hook> BeforeApply;
  HookList<ElementHook> ElementChanged;
  HookList<Hook> AfterApply;
  HookList<Hook> BeforeRefresh;
  HookList<Hook> AfterRefresh;

  template <typename Fn>
  HookHandle AddHook(HookList<Fn>& list, Fn hook) {
    return AppendHook(list, Id, HookCounter, std::move(hook));
  }

  void Refresh(double = 0) {
    if (!Valid) return;
    PreviousEngaged = CurrentEngaged;
    Previous.swap(Current);
    Run(BeforeRefresh);
    CurrentEngaged = true;
    const std::int32_t count = source.Count();
    Current.clear();
    for (std::int32_t i = 0; i < count; ++i) Current.push_back(source.At(i));
    Run(AfterRefresh);
  }

  void Apply(double = 0) {
    if (!Valid || !ForcedEngaged) return;
    Run(BeforeApply);
    for (const Elem& element : Forced) {
      if (Contains(Excluded, element) || GameHas(element)) continue;
      source.Add(element);
      for (auto& entry : ElementChanged) entry.Call(*this, element, false);
    }
    for (std::int32_t i = 0; i < source.Count();) {
      const Elem element = source.At(i);
      if (Contains(Forced, element) || Contains(Excluded, element)) {
        ++i;
        continue;
      }
      source.RemoveAt(i);
      for (auto& entry : ElementChanged) entry.Call(*this, element, true);
    }
    Run(AfterApply);
    LastApplied = Forced;
    LastAppliedEngaged = true;
    if (ForceOnce) {
      ForcedEngaged = false;
      ForceOnce = false;
    }
  }

 private:
  static bool Contains(const std::vector<Elem>& list, const Elem& element) {
    return std::find(list.begin(), list.end(), element) != list.end();
  }
  bool GameHas(const Elem& element) {
    const std::int32_t count = source.Count();
    for (std::int32_t i = 0; i < count; ++i) {
      if (source.At(i) == element) return true;
    }
    return false;
  }
  void Run(HookList<Hook>& list) {
    for (auto& entry : list) entry.Call(*this);
  }
};

// One bool reached through a getter and a setter, written only after the game has disagreed with
// the forced value for `delay` seconds of world time.
class DebouncedFuncParam {
 public:
  using Hook = std::function<void(DebouncedFuncParam&, bool)>;
  using Getter = std::function<std::optional<bool>()>;
  using Setter = std::function<void(bool)>;

  DebouncedFuncParam(Getter getter, Setter setter, double delay)
      : Id(NextParameterId()), getter_(std::move(getter)), setter_(std::move(setter)), delay_(delay), remaining_(delay) {}
  DebouncedFuncParam(const DebouncedFuncParam&) = delete;
  DebouncedFuncParam& operator=(const DebouncedFuncParam&) = delete;

  std::int32_t Id;
  std::int32_t HookCounter = 0;
  bool Valid = true;
  std::optional<bool> Forced;
  std::optional<bool> LastApplied;
  std::optional<bool> Current;
  std::optional<bool> Previous;
  bool ForceOnce = false;
  HookList<Hook> BeforeApply;
  HookList<Hook> AfterApply;
  HookList<Hook> BeforeRefresh;
  HookList<Hook> AfterRefresh;
  bool Retrigger = false;

  HookHandle AddHook(HookList<Hook>& list, Hook hook) { return AppendHook(list, Id, HookCounter, std::move(hook)); }
  double Remaining() const { return remaining_; }

  void Refresh(double = 0);
  void Apply(double deltaSeconds);

 private:
  void Run(HookList<Hook>& list, bool value) {
    for (auto& entry : list) entry.Call(*this, value);
  }

  bool cell_ = false;
  Getter getter_;
  Setter setter_;
  double delay_;
  double remaining_;
};

}  // namespace Keel::Control
