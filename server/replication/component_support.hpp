// The shared machinery behind every generated component. The generator emits only what must carry
// a field's name (storage members, per-field accessors, the field list); everything that depends
// only on a field's kind lives here: change tests, mask bits, change ticks, the snapshot and delta
// codecs, the save form and the per-thread scratch containers of the readers.
//
// A field kind K provides:
//   Stored / Value         the member's type and the property's type (a flag byte reads as bool)
//   get, changed, store    the property getter, the change test of the setter rule, the store
//   write, read            the wire form (read yields a Value; collections read into a Scratch)
//   writeSave, readSave    the JSON save form (kinds without a save form leave them out)
//   finite                 false when a decoded value holds a NaN or an infinite float
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "native/errors.hpp"
#include "native/float_encoding.hpp"
#include "native/native_dictionary.hpp"
#include "native/native_list.hpp"
#include "native/native_string.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/core/native_string_wire.hpp"
#include "server/replication/component_write_context.hpp"
#include "server/replication/interned_strings.hpp"
#include "server/replication/network_id.hpp"
#include "server/replication/quantization.hpp"
#include "server/replication/var_int.hpp"
#include "server/store/world/world_ids.hpp"

namespace Halyard::Relay::ComponentSupport {

using Core::ByteReader;
using Core::ByteWriter;
using Core::JsonElement;
using Core::JsonWriter;
using Quenby::Native::Container::NativeDictionary;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;

// ---------------------------------------------------------------------------------------------
// Masks, bits and change ticks

template <class C>
using MaskOf = decltype(C::_dirtyMask);

template <class C>
constexpr MaskOf<C> bitOf(int field) noexcept {
  return static_cast<MaskOf<C>>(MaskOf<C>{1} << field);
}

// Dirty bit always; API bit only while the thread's write context marks API changes.
template <class C>
void markField(C& c, int field) noexcept {
  c._dirtyMask |= bitOf<C>(field);
  if (ComponentWriteContext::Current().MarkApiChanges) c._apiMask |= bitOf<C>(field);
}

template <class C>
void markFieldFromApi(C& c, int field) noexcept {
  c._dirtyMask |= bitOf<C>(field);
  c._apiMask |= bitOf<C>(field);
}

// Stores the sender's last observed tick into the field's slot of the entity's companion, when the
// thread's write context has a change-tracking store.
template <class C, auto Tick>
void stampField(std::int32_t entityId) {
  const ComponentWriteContext context = ComponentWriteContext::Current();
  if (context.ChangeTracking == nullptr) return;
  context.ChangeTracking->GetChangeComponent<typename C::ChangeComponent>(entityId).*Tick = context.LastObservedTime;
}

// The members every generated component has once. Derived holds the masks (public) and the fields.
template <class Derived, class Mask, int FieldCount>
struct GeneratedComponent {
  static_assert(FieldCount >= 1 && FieldCount <= static_cast<int>(sizeof(Mask) * 8));
  using MaskType = Mask;
  static constexpr int FieldCountValue = FieldCount;
  static constexpr Mask AllFieldsMask =
      FieldCount == static_cast<int>(sizeof(Mask) * 8) ? static_cast<Mask>(~Mask{0})
                                                       : static_cast<Mask>((Mask{1} << FieldCount) - 1);

  static const std::type_info& GetChangeComponent() noexcept { return typeid(typename Derived::ChangeComponent); }
  bool IsDirty() const noexcept { return self()._dirtyMask != 0; }
  void ClearDirty() noexcept { self()._dirtyMask = 0; }
  bool ChangedFromApi() const noexcept { return self()._apiMask != 0; }
  void ClearApiFlag() noexcept { self()._apiMask = 0; }
  // The shift count wraps as the managed side's shift does: modulo 32 for masks up to 32 bits (the
  // mask is widened to a 32-bit int first, so on an 8-bit mask 8..31 clear nothing and 32 clears
  // bit 0), modulo 64 for 64-bit masks. Mods rely on that arithmetic.
  void ClearApiFlag(std::int32_t field) noexcept {
    if constexpr (sizeof(Mask) == 8) {
      self()._apiMask &= ~(std::uint64_t{1} << (static_cast<std::uint32_t>(field) & 63u));
    } else {
      const std::uint32_t widened = self()._apiMask;
      self()._apiMask = static_cast<Mask>(widened & ~(std::uint32_t{1} << (static_cast<std::uint32_t>(field) & 31u)));
    }
  }
  void MarkChangedFromApi() noexcept { self()._apiMask = self()._dirtyMask; }
  void MarkAllChangedFromApi() noexcept { self()._apiMask = AllFieldsMask; }

 private:
  Derived& self() noexcept { return static_cast<Derived&>(*this); }
  const Derived& self() const noexcept { return static_cast<const Derived&>(*this); }
};

// ---------------------------------------------------------------------------------------------
// Change tests and value equality

inline constexpr float FloatTolerance = 0.1f;      // 0x3DCCCCCD
inline constexpr float SquaredTolerance = 0.01f;   // 0x3C23D70A

// Plain float: changed when exactly one side is zero or they differ by more than 0.1; a NaN
// difference alone is no change.
inline bool floatChanged(float a, float b) noexcept {
  if ((a == 0.0f) != (b == 0.0f)) return true;
  return std::fabs(a - b) > FloatTolerance;
}

inline bool sameFloat(float a, float b) noexcept { return a == b || (a != a && b != b); }

template <class V>
constexpr int dimsOf() noexcept {
  if constexpr (std::is_same_v<V, Vector2>) return 2;
  else if constexpr (std::is_same_v<V, Vector3>) return 3;
  else return 4;
}

template <class V>
float axis(const V& v, int i) noexcept {
  if (i == 0) return v.x;
  if (i == 1) return v.y;
  if constexpr (dimsOf<V>() >= 3) {
    if (i == 2) return v.z;
  }
  if constexpr (dimsOf<V>() == 4) return v.w;
  return 0.0f;
}

template <class V>
float& axis(V& v, int i) noexcept {
  if (i == 0) return v.x;
  if constexpr (dimsOf<V>() >= 3) {
    if (i == 2) return v.z;
  }
  if constexpr (dimsOf<V>() == 4) {
    if (i == 3) return v.w;
  }
  return v.y;
}

// (dx² + dy²) + (dz² + dw²) in single precision.
template <class V>
float squaredDistance(const V& a, const V& b) noexcept {
  const float dx = a.x - b.x, dy = a.y - b.y;
  float dz = 0.0f, dw = 0.0f;
  if constexpr (dimsOf<V>() >= 3) dz = a.z - b.z;
  if constexpr (dimsOf<V>() == 4) dw = a.w - b.w;
  return (dx * dx + dy * dy) + (dz * dz + dw * dw);
}

// Equality of values inside dictionaries and elements: exact, two NaNs equal, +0 equals −0.
template <class T>
bool sameValue(const T& a, const T& b) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return sameFloat(a, b);
  } else if constexpr (std::is_same_v<T, Vector2> || std::is_same_v<T, Vector3> || std::is_same_v<T, Vector4>) {
    for (int i = 0; i < dimsOf<T>(); ++i)
      if (!sameFloat(axis(a, i), axis(b, i))) return false;
    return true;
  } else {
    return Quenby::Native::Container::ValueEquals(a, b);
  }
}

inline bool finiteFloat(float v) noexcept { return std::isfinite(v); }

template <class V>
bool finiteVector(const V& v) noexcept {
  for (int i = 0; i < dimsOf<V>(); ++i)
    if (!std::isfinite(axis(v, i))) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Save-form helpers

template <class T>
T readSaveInteger(const JsonElement& e) {
  if constexpr (std::is_same_v<T, std::uint8_t>) return e.getByte();
  else if constexpr (std::is_same_v<T, std::int16_t>) return e.getInt16();
  else if constexpr (std::is_same_v<T, std::uint16_t>) return e.getUInt16();
  else if constexpr (std::is_same_v<T, std::int32_t>) return e.getInt32();
  else if constexpr (std::is_same_v<T, std::uint32_t>) return e.getUInt32();
  else if constexpr (std::is_same_v<T, std::int64_t>) return e.getInt64();
  else {
    static_assert(std::is_same_v<T, std::uint64_t>, "no save form for this integer width");
    return e.getUInt64();
  }
}

// {"wide": form is UTF-16, "value": the text}.
void writeTextObject(JsonWriter& w, const NativeString256& value);
// Both members required; a null "value" is the empty text.
void readTextObject(const JsonElement& e, NativeString256& value);
// Saved text back into an inline string in the preferred form, else the other; text that fits
// neither is shortened at a character boundary with a warning, so whatever was saved loads.
NativeString256 textFromSave(const JsonElement& text, bool wide);

template <class V>
void writeVectorObject(JsonWriter& w, const V& v) {
  static constexpr std::string_view names[] = {"x", "y", "z", "w"};
  w.writeStartObject();
  for (int i = 0; i < dimsOf<V>(); ++i) w.writeNumber(names[i], axis(v, i));
  w.writeEndObject();
}

template <class V>
void readVectorObject(const JsonElement& e, V& v) {
  static constexpr std::string_view names[] = {"x", "y", "z", "w"};
  for (int i = 0; i < dimsOf<V>(); ++i) axis(v, i) = e.getProperty(names[i]).getSingle();
}

// ---------------------------------------------------------------------------------------------
// Field kinds

template <class T>
struct ScalarBase {
  using Stored = T;
  using Value = T;
  static constexpr bool IsCollection = false;
  static Value get(const Stored& s) noexcept { return s; }
  static void store(Stored& s, const Value& v) noexcept { s = v; }
  static bool finite(const Value&) noexcept { return true; }
};

// Integers and enumerations: raw little-endian of the underlying width, equality.
template <class T>
struct IntegerKind : ScalarBase<T> {
  using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
  static bool changed(const T& s, const T& v) noexcept { return s != v; }
  static void write(ByteWriter& w, const T& s) { w.put(static_cast<U>(s)); }
  static T read(ByteReader& r) { return static_cast<T>(r.get<U>()); }
  static void writeSave(JsonWriter& w, const T& s) { w.writeNumberValue(static_cast<U>(s)); }
  static void readSave(const JsonElement& e, T& s) { s = static_cast<T>(readSaveInteger<U>(e)); }
};

// A 16-bit value carried as a VarUShort.
struct VarUShortKind : IntegerKind<std::uint16_t> {
  static void write(ByteWriter& w, std::uint16_t s) { PutVarUShort(w, s); }
  static std::uint16_t read(ByteReader& r) { return GetVarUShort(r); }
};

// A byte seen as a bool: any byte but 0 is true; the wire and the save carry the stored byte.
struct BoolByteKind {
  using Stored = std::uint8_t;
  using Value = bool;
  static constexpr bool IsCollection = false;
  static bool get(std::uint8_t s) noexcept { return s != 0; }
  static bool changed(std::uint8_t s, bool v) noexcept { return (s != 0) != v; }
  static void store(std::uint8_t& s, bool v) noexcept { s = v ? 1 : 0; }
  static bool finite(bool) noexcept { return true; }
  static void write(ByteWriter& w, std::uint8_t s) { w.put(s); }
  static bool read(ByteReader& r) { return r.get<std::uint8_t>() != 0; }
  static void writeSave(JsonWriter& w, std::uint8_t s) { w.writeNumberValue(s); }
  static void readSave(const JsonElement& e, std::uint8_t& s) { s = e.getByte(); }
};

// A plain bool: 1 or 0 on the wire, and only the byte 1 reads as true.
struct PlainBoolKind : BoolByteKind {
  static void write(ByteWriter& w, std::uint8_t s) { w.put<std::uint8_t>(s != 0 ? 1 : 0); }
  static bool read(ByteReader& r) { return r.get<std::uint8_t>() == 1; }
  static void writeSave(JsonWriter& w, std::uint8_t s) { w.writeBooleanValue(s != 0); }
  static void readSave(const JsonElement& e, std::uint8_t& s) { s = e.getBoolean() ? 1 : 0; }
};

struct FloatBase : ScalarBase<float> {
  static bool finite(float v) noexcept { return finiteFloat(v); }
  static void writeSave(JsonWriter& w, float s) { w.writeNumberValue(s); }
  static void readSave(const JsonElement& e, float& s) { s = e.getSingle(); }
};

struct FloatKind : FloatBase {
  static bool changed(float s, float v) noexcept { return floatChanged(s, v); }
  static void write(ByteWriter& w, float s) { w.put(s); }
  static float read(ByteReader& r) { return r.get<float>(); }
};

struct HalfFloatKind : FloatBase {
  static bool changed(float s, float v) noexcept {
    if (std::fabs(v - s) <= FloatTolerance) return false;
    return Quantization::ToHalfBits(s) != Quantization::ToHalfBits(v);
  }
  static void write(ByteWriter& w, float s) { Quantization::putHalf(w, s); }
  static float read(ByteReader& r) { return Quantization::getHalf(r); }
};

// [Quantize(min, max, bits)]; the bounds travel as their float bit patterns.
template <std::uint32_t MinBits, std::uint32_t MaxBits, int Bits>
struct QuantizedFloatKind : FloatBase {
  static constexpr float Min = std::bit_cast<float>(MinBits);
  static constexpr float Max = std::bit_cast<float>(MaxBits);
  static std::uint32_t code(float v) { return Quantization::quantize(v, Min, Max, Bits); }
  static bool changed(float s, float v) {
    if (std::fabs(v - s) <= FloatTolerance) return false;
    return code(s) != code(v);
  }
  static void write(ByteWriter& w, float s) { Quantization::PutBits(w, code(s), Bits); }
  static float read(ByteReader& r) { return Quantization::Dequantize(Quantization::GetBits(r, Bits), Bits, Min, Max); }
};

// [QuantizeAngle(bits)], degrees.
template <int Bits>
struct AngleKind : FloatBase {
  static std::uint32_t code(float v) { return Quantization::QuantizeAngle(Bits, v); }
  static bool changed(float s, float v) {
    if (Quantization::AngleDistance(s, v) <= FloatTolerance) return false;
    return code(s) != code(v);
  }
  static void write(ByteWriter& w, float s) { Quantization::PutBits(w, code(s), Bits); }
  static float read(ByteReader& r) { return Quantization::DequantizeAngle(Quantization::GetBits(r, Bits), Bits); }
};

template <class V>
struct VectorBase : ScalarBase<V> {
  static bool finite(const V& v) noexcept { return finiteVector(v); }
  static void writeSave(JsonWriter& w, const V& s) { writeVectorObject(w, s); }
  static void readSave(const JsonElement& e, V& s) { readVectorObject(e, s); }
};

// Plain vector: within 0.01 squared distance no change, else a change when any axis' bits differ.
template <class V>
struct VectorKind : VectorBase<V> {
  static bool changed(const V& s, const V& v) noexcept {
    if (squaredDistance(v, s) <= SquaredTolerance) return false;
    for (int i = 0; i < dimsOf<V>(); ++i)
      if (std::bit_cast<std::uint32_t>(axis(s, i)) != std::bit_cast<std::uint32_t>(axis(v, i))) return true;
    return false;
  }
  static void write(ByteWriter& w, const V& s) {
    for (int i = 0; i < dimsOf<V>(); ++i) w.put(axis(s, i));
  }
  static V read(ByteReader& r) {
    V v;
    for (int i = 0; i < dimsOf<V>(); ++i) axis(v, i) = r.get<float>();
    return v;
  }
};

template <class V>
struct HalfVectorKind : VectorBase<V> {
  static bool changed(const V& s, const V& v) {
    if (squaredDistance(v, s) <= SquaredTolerance) return false;
    for (int i = 0; i < dimsOf<V>(); ++i)
      if (Quantization::ToHalfBits(axis(s, i)) != Quantization::ToHalfBits(axis(v, i))) return true;
    return false;
  }
  static void write(ByteWriter& w, const V& s) {
    for (int i = 0; i < dimsOf<V>(); ++i) Quantization::putHalf(w, axis(s, i));
  }
  static V read(ByteReader& r) {
    V v;
    for (int i = 0; i < dimsOf<V>(); ++i) axis(v, i) = Quantization::getHalf(r);
    return v;
  }
};

template <std::uint32_t MinBits, std::uint32_t MaxBits, int Bits>
struct QuantizedVector3Kind : VectorBase<Vector3> {
  using Axis = QuantizedFloatKind<MinBits, MaxBits, Bits>;
  static bool changed(const Vector3& s, const Vector3& v) {
    if (squaredDistance(v, s) <= SquaredTolerance) return false;
    for (int i = 0; i < 3; ++i)
      if (Axis::code(axis(s, i)) != Axis::code(axis(v, i))) return true;
    return false;
  }
  static void write(ByteWriter& w, const Vector3& s) {
    for (int i = 0; i < 3; ++i) Axis::write(w, axis(s, i));
  }
  static Vector3 read(ByteReader& r) { return Quantization::ReadVector3(r, Bits, Axis::Min, Axis::Max); }
};

struct StringKind : ScalarBase<NativeString256> {
  static bool changed(const NativeString256& s, const NativeString256& v) noexcept { return !s.Equals(v); }
  static void write(ByteWriter& w, const NativeString256& s) {
    Quenby::Native::Container::NetSerializationExtensions::Serialize(s, w);
  }
  static NativeString256 read(ByteReader& r) {
    return Quenby::Native::Container::NetSerializationExtensions::Deserialize<NativeString256>(r);
  }
  static void writeSave(JsonWriter& w, const NativeString256& s) { writeTextObject(w, s); }
  static void readSave(const JsonElement& e, NativeString256& s) { readTextObject(e, s); }
};

// [Interned]: the thread's interned-string codec on the wire, a plain string everywhere else.
struct InternedKind : StringKind {
  static void write(ByteWriter& w, const NativeString256& s) { InternedStringCodec::Write(w, s); }
  static NativeString256 read(ByteReader& r) {
    NativeString256 v;
    InternedStringCodec::Read(r, v);
    return v;
  }
};

struct PlayerIdKind : ScalarBase<Api::Idents::PlayerId> {
  static bool changed(Api::Idents::PlayerId s, Api::Idents::PlayerId v) noexcept { return s != v; }
  static void write(ByteWriter& w, Api::Idents::PlayerId s) { PutPlayerId(w, s); }
  static Api::Idents::PlayerId read(ByteReader& r) { return GetPlayerId(r); }
};

struct AreaIdKind : ScalarBase<Api::Idents::AreaId> {
  static bool changed(const Api::Idents::AreaId& s, const Api::Idents::AreaId& v) noexcept { return !(s == v); }
  static void write(ByteWriter& w, const Api::Idents::AreaId& s) { StringKind::write(w, s.Value); }
  static Api::Idents::AreaId read(ByteReader& r) { return Api::Idents::AreaId(StringKind::read(r)); }
};

struct FullCellIdKind : ScalarBase<Api::Idents::FullCellId> {
  using FullCellId = Api::Idents::FullCellId;
  static bool changed(const FullCellId& s, const FullCellId& v) noexcept { return !(s == v); }
  static void write(ByteWriter& w, const FullCellId& s) {
    StringKind::write(w, s.Area.Value);
    StringKind::write(w, s.Cell.Value);
  }
  static FullCellId read(ByteReader& r) {
    FullCellId v;
    v.Area.Value = StringKind::read(r);
    v.Cell.Value = StringKind::read(r);
    return v;
  }
};

// Value records with their own wire form (Serialize, and Deserialize as a member or a static) and,
// where saved, their own save form (WriteSave, ReadSave); member-wise equality.
template <class T>
struct RecordKind : ScalarBase<T> {
  static bool changed(const T& s, const T& v) noexcept { return !(s == v); }
  static bool finite(const T& v) noexcept {
    if constexpr (requires { { v.IsFinite() } -> std::convertible_to<bool>; }) return v.IsFinite();
    else return true;
  }
  static void write(ByteWriter& w, const T& s) { s.Serialize(w); }
  static T read(ByteReader& r) {
    if constexpr (requires { { T::Deserialize(r) } -> std::same_as<T>; }) {
      return T::Deserialize(r);
    } else {
      T v{};
      v.Deserialize(r);
      return v;
    }
  }
  static void writeSave(JsonWriter& w, const T& s) { s.WriteSave(w); }
  static void readSave(const JsonElement& e, T& s) { s.ReadSave(e); }
};

// ---------------------------------------------------------------------------------------------
// Whole-collection setters

// True when the field changed. Creates the field empty (Cpp) when it is not created; a source
// that is not created then fails, leaving the field created and empty.
template <class T>
bool setListContents(NativeList<T>& field, const NativeList<T>& value) {
  if (field.IsCreated() && field.Equals(value)) return false;
  field.TryCreate(AllocatorKind::Cpp);
  value.EnsureCreated();
  field.Assign(value);
  return true;
}

template <class D>
bool sameDictionaryContents(const D& field, const D& value) {
  if (field.Table().Buckets() == value.Table().Buckets()) return true;
  if (!value.IsCreated()) return false;
  if (field.Count() != value.Count()) return false;
  for (const auto& pair : value) {
    std::remove_cvref_t<decltype(pair.Value)> stored{};
    if (!field.TryGetValue(pair.Key, stored) || !sameValue(stored, pair.Value)) return false;
  }
  return true;
}

template <class D>
bool setDictionaryContents(D& field, const D& value) {
  if (field.IsCreated() && sameDictionaryContents(field, value)) return false;
  field.TryCreate(AllocatorKind::Cpp);
  value.EnsureCreated();
  field.Clear();
  for (const auto& pair : value) field.TryAdd(pair.Key, pair.Value);
  return true;
}

// Insert or replace; false when the key already holds an equal value.
template <class D, class K, class V>
bool setDictionaryValue(D& field, const K& key, const V& value) {
  V stored{};
  if (field.TryGetValue(key, stored)) {
    if (sameValue(stored, value)) return false;
    field[key] = value;
    return true;
  }
  field.TryAdd(key, value);
  return true;
}

template <class D, class K, class V>
bool dictionaryContains(const D& field, const K& key, const V& value) {
  V stored{};
  return field.TryGetValue(key, stored) && sameValue(stored, value);
}

// The header of a created collection, by value (shares the blocks).
template <class L>
L collectionHeader(const L& field) {
  field.EnsureCreated();
  return field;
}

// ---------------------------------------------------------------------------------------------
// Collection kinds

// NativeList<T> of elements of kind E: int32 count (0 when not created), then the elements.
template <class E>
struct ListKind {
  using Element = typename E::Stored;
  using Stored = NativeList<Element>;
  using Value = Stored;
  using Scratch = Stored;
  static constexpr bool IsCollection = true;
  static Scratch makeScratch() { return Scratch(0, AllocatorKind::Cpp); }

  static void write(ByteWriter& w, const Stored& s) {
    if (!s.IsCreated()) {
      w.put<std::int32_t>(0);
      return;
    }
    const std::int32_t n = s.Count();
    w.put(n);
    for (std::int32_t i = 0; i < n; ++i) E::write(w, s.Data()[i]);
  }
  // Each element is appended only once it is read in full, so a count beyond the data grows the
  // scratch no further than the elements really present.
  static void readInto(ByteReader& r, Scratch& s) {
    const std::int32_t n = r.get<std::int32_t>();
    s.Clear();
    for (std::int32_t i = 0; i < n; ++i) s.Add(E::read(r));
  }
  static bool apply(Stored& field, const Scratch& s) { return setListContents(field, s); }
  static bool finite(const Scratch& s) {
    for (const Element& e : s)
      if (!E::finite(e)) return false;
    return true;
  }
  static void writeSave(JsonWriter& w, const Stored& s) {
    w.writeStartArray();
    if (s.IsCreated())
      for (const Element& e : s) E::writeSave(w, e);
    w.writeEndArray();
  }
  static void readSave(const JsonElement& e, Stored& s) {
    const auto elements = e.elements();
    s.EnsureCreated();
    s.Clear();
    for (const JsonElement item : elements) {
      Element v{};
      E::readSave(item, v);
      s.Add(v);
    }
  }
};

// NativeDictionary<K, V, H>: int32 count (0 when not created), then key and value per entry in slot
// order. A repeated key keeps its first value.
template <class KE, class VE, class H>
struct DictionaryKind {
  using Key = typename KE::Stored;
  using Val = typename VE::Stored;
  using Stored = NativeDictionary<Key, Val, H>;
  using Value = Stored;
  using Scratch = Stored;
  static constexpr bool IsCollection = true;
  static Scratch makeScratch() { return Scratch(0, AllocatorKind::Cpp); }

  static void write(ByteWriter& w, const Stored& s) {
    if (!s.IsCreated()) {
      w.put<std::int32_t>(0);
      return;
    }
    w.put<std::int32_t>(s.Count());
    for (const auto& pair : s) {
      KE::write(w, pair.Key);
      VE::write(w, pair.Value);
    }
  }
  static void readInto(ByteReader& r, Scratch& s) {
    const std::int32_t n = r.get<std::int32_t>();
    s.Clear();
    for (std::int32_t i = 0; i < n; ++i) {
      const Key key = KE::read(r);
      const Val value = VE::read(r);
      s.TryAdd(key, value);
    }
  }
  static bool apply(Stored& field, const Scratch& s) { return setDictionaryContents(field, s); }
  static bool finite(const Scratch& s) {
    for (const auto& pair : s)
      if (!KE::finite(pair.Key) || !VE::finite(pair.Value)) return false;
    return true;
  }
  static void writeSave(JsonWriter& w, const Stored& s) {
    w.writeStartArray();
    if (s.IsCreated()) {
      for (const auto& pair : s) {
        w.writeStartObject();
        w.writePropertyName("k");
        KE::writeSave(w, pair.Key);
        w.writePropertyName("v");
        VE::writeSave(w, pair.Value);
        w.writeEndObject();
      }
    }
    w.writeEndArray();
  }
  static void readSave(const JsonElement& e, Stored& s) {
    const auto elements = e.elements();
    s.EnsureCreated();
    s.Clear();
    for (const JsonElement item : elements) {
      Key key{};
      KE::readSave(item.getProperty("k"), key);
      Val value{};
      VE::readSave(item.getProperty("v"), value);
      s.TryAdd(key, value);
    }
  }
};

}  // namespace Halyard::Relay::ComponentSupport

namespace Halyard::Relay::ComponentSupport {

// The setter rule: on a change, store, set the dirty bit, and the API bit under the context's flag.
template <class K, class C>
void setValue(C& c, typename K::Stored& field, const typename K::Value& value, int index) {
  if (!K::changed(field, value)) return;
  K::store(field, value);
  markField(c, index);
}

// The API setter rule without its tick write: on a change, store and set both bits.
template <class K, class C>
void setValueFromApi(C& c, typename K::Stored& field, const typename K::Value& value, int index) {
  if (!K::changed(field, value)) return;
  K::store(field, value);
  markFieldFromApi(c, index);
}

template <class C>
bool apiBitSet(const C& c, int index) noexcept {
  return ((c._apiMask >> index) & 1u) != 0;
}

}  // namespace Halyard::Relay::ComponentSupport
