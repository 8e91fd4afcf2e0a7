// The bodies of the per-component members, written once over a component's field list. Only the
// generated component sources include this header: each names its fields as a FieldList and
// forwards its wire, save and lifecycle members to the templates below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/replication/component_support.hpp"

namespace Halyard::Relay::ComponentSupport {

// One field: its kind, storage member, change-tick slot, whether it is saved, and the capacity
// Init gives a collection.
template <class K, auto Member, auto Tick, bool Saved = true, std::int32_t Capacity = 0>
struct FieldSpec {
  using Kind = K;
  static constexpr auto member = Member;
  static constexpr auto tick = Tick;
  static constexpr bool saved = Saved;
  static constexpr std::int32_t capacity = Capacity;
};

// The reading sites; each has its own per-thread scratch container per collection field.
enum class Site : int { Deserialize, DeserializeApply, DeserializeSkip, ReadDelta, ReadDeltaApply, ReadDeltaSkip, Check };

// Created on the thread's first read at the site (empty, Cpp); emptied before every use by the
// reader and kept for the thread's life, so a steady stream of reads allocates nothing. Released
// when the thread ends: a relay loop thread that stops must not leave its blocks behind.
template <class Scratch>
struct ThreadScratch {
  Scratch value;
  ~ThreadScratch() {
    if (value.IsCreated()) value.Dispose();
  }
};

template <class F, Site S>
typename F::Kind::Scratch& scratch() {
  thread_local ThreadScratch<typename F::Kind::Scratch> holder{F::Kind::makeScratch()};
  return holder.value;
}

template <class C, class... Fs>
struct FieldList {
  using Component = C;
  static constexpr int Count = static_cast<int>(sizeof...(Fs));

  template <class Fn>
  static void each(Fn&& fn) {
    eachImpl(fn, std::index_sequence_for<Fs...>{});
  }

 private:
  template <class Fn, std::size_t... I>
  static void eachImpl(Fn& fn, std::index_sequence<I...>) {
    (fn(Fs{}, std::integral_constant<int, static_cast<int>(I)>{}), ...);
  }
};

// Reads one field and applies it by the setter rule.
template <Site S, class F, class C>
void applyField(C& c, ByteReader& r, int index) {
  using K = typename F::Kind;
  if constexpr (K::IsCollection) {
    auto& s = scratch<F, S>();
    K::readInto(r, s);  // complete before anything is applied
    if (K::apply(c.*F::member, s)) markField(c, index);
  } else {
    const typename K::Value v = K::read(r);
    auto& stored = c.*F::member;
    if (K::changed(stored, v)) {
      K::store(stored, v);
      markField(c, index);
    }
  }
}

// Reads one field in full and drops it (strings are still validated).
template <Site S, class F>
void skipField(ByteReader& r) {
  using K = typename F::Kind;
  if constexpr (K::IsCollection) {
    K::readInto(r, scratch<F, S>());
  } else {
    (void)K::read(r);
  }
}

// A field changed locally after the sender's last observed tick keeps its value (its bytes are
// consumed); an applied field takes the sender's tick whether or not its value changed.
template <Site Apply, Site Skip, class F, class C>
void applyTrackedField(C& c, ByteReader& r, int index, std::int32_t entityId) {
  const ComponentWriteContext context = ComponentWriteContext::Current();
  if (context.ChangeTracking != nullptr) {
    const std::uint32_t tick =
        context.ChangeTracking->GetChangeComponent<typename C::ChangeComponent>(entityId).*F::tick;
    if (context.LastObservedTime < tick) {
      skipField<Skip, F>(r);
      return;
    }
  }
  applyField<Apply, F>(c, r, index);
  if (context.ChangeTracking != nullptr) {
    context.ChangeTracking->GetChangeComponent<typename C::ChangeComponent>(entityId).*F::tick =
        context.LastObservedTime;
  }
}

template <class C>
bool maskHas(MaskOf<C> mask, int index) noexcept {
  return (mask & bitOf<C>(index)) != 0;
}

template <class L, class C>
void serialize(const C& c, ByteWriter& w) {
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) { F::Kind::write(w, c.*F::member); });
}

template <class L, class C>
void writeDelta(const C& c, ByteWriter& w) {
  const MaskOf<C> mask = c._dirtyMask;
  w.put(mask);
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if (maskHas<C>(mask, I)) F::Kind::write(w, c.*F::member);
  });
}

template <class L, class C>
void deserialize(C& c, ByteReader& r) {
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) { applyField<Site::Deserialize, F>(c, r, I); });
}

template <class L, class C>
void deserializeTracking(C& c, ByteReader& r, std::int32_t entityId) {
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    applyTrackedField<Site::DeserializeApply, Site::DeserializeSkip, F>(c, r, I, entityId);
  });
}

// Bits at or above the field count read nothing.
template <class L, class C>
void readDelta(C& c, ByteReader& r) {
  const MaskOf<C> mask = r.get<MaskOf<C>>();
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if (maskHas<C>(mask, I)) applyField<Site::ReadDelta, F>(c, r, I);
  });
}

template <class L, class C>
void readDeltaTracking(C& c, ByteReader& r, std::int32_t entityId) {
  const MaskOf<C> mask = r.get<MaskOf<C>>();
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if (maskHas<C>(mask, I)) applyTrackedField<Site::ReadDeltaApply, Site::ReadDeltaSkip, F>(c, r, I, entityId);
  });
}

// Parses one field without applying it; false when its value holds a non-finite float.
template <class F>
bool checkField(ByteReader& r) {
  using K = typename F::Kind;
  if constexpr (K::IsCollection) {
    auto& s = scratch<F, Site::Check>();
    K::readInto(r, s);
    return K::finite(s);
  } else {
    return K::finite(K::read(r));
  }
}

// Both parse a copy of the reader, so the caller's position stays where it was; malformed data
// raises what the readers raise.
template <class L, class C>
bool isSnapshotFinite(ByteReader r) {
  bool finite = true;
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if (!checkField<F>(r)) finite = false;
  });
  return finite;
}

template <class L, class C>
bool isDeltaFinite(ByteReader r) {
  const MaskOf<C> mask = r.get<MaskOf<C>>();
  bool finite = true;
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if (maskHas<C>(mask, I) && !checkField<F>(r)) finite = false;
  });
  return finite;
}

template <class L, class C>
void writeSave(const C& c, JsonWriter& w, const std::string_view* names) {
  w.writeStartObject();
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if constexpr (F::saved) {
      w.writePropertyName(names[I]);
      F::Kind::writeSave(w, c.*F::member);
    }
  });
  w.writeEndObject();
}

// Present properties are stored directly: no change test, no bit, no tick. Absent ones leave the
// field as it is; unknown ones are ignored.
template <class L, class C>
void readSave(C& c, const JsonElement& e, const std::string_view* names) {
  if (!e.isObject()) (void)e.members();  // raises the reader's wrong-kind error before any field
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if constexpr (F::saved) {
      if (const auto property = e.tryGetProperty(names[I])) F::Kind::readSave(*property, c.*F::member);
    }
  });
}

// Creates every collection with its declared capacity; touches nothing else.
template <class L, class C>
void init(C& c, AllocatorKind kind) {
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if constexpr (F::Kind::IsCollection) c.*F::member = typename F::Kind::Stored(F::capacity, kind);
  });
}

// Releases every collection in declaration order; the first one not created stops it.
template <class L, class C>
void dispose(C& c) {
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if constexpr (F::Kind::IsCollection) (c.*F::member).Dispose();
  });
}

// Releases the collections that exist and skips the others: what the store runs when a value leaves
// it, since setters create collections one at a time and any subset may exist.
template <class L, class C>
void disposeCreated(C& c) {
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    if constexpr (F::Kind::IsCollection) {
      if ((c.*F::member).IsCreated()) (c.*F::member).Dispose();
    }
  });
}

// Field by field through the setter rules; no mask or tick is copied.
template <class L, class C>
void assign(C& c, const C& other) {
  L::each([&]<class F, int I>(F, std::integral_constant<int, I>) {
    using K = typename F::Kind;
    if constexpr (K::IsCollection) {
      if (K::apply(c.*F::member, other.*F::member)) markField(c, I);
    } else {
      const typename K::Value v = K::get(other.*F::member);
      if (K::changed(c.*F::member, v)) {
        K::store(c.*F::member, v);
        markField(c, I);
      }
    }
  });
}

}  // namespace Halyard::Relay::ComponentSupport
