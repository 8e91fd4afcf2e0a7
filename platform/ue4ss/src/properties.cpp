// Property value semantics for the modelled kinds, and script maps in the engine's layout with an
// independent reader and writer for fixtures.
#include <hly/standin/unreal_core.hpp>

#include <bit>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"

namespace RC::Unreal {

using hly::standin::ue::FScriptMap;
using hly::standin::ue::FScriptMapLayout;
using hly::standin::ue::FScriptSetLayout;
using hly::standin::ue::FScriptSparseArray;

// The class object is built on the first call and kept for the life of the process. Its
// initializer calls the parent's StaticClass, so a parent exists before its child whatever order
// the calls come in.
#define HLY_FIELD_CLASS(Type, Name, Super)                                         \
  FFieldClassVariant Type::StaticClass() {                                         \
    static FFieldClass* c = new FFieldClass(STR(Name), (Super).ToFieldClass());    \
    return c;                                                                      \
  }
FFieldClassVariant FField::StaticClass() {
  static FFieldClass* c = new FFieldClass(STR("Field"), nullptr);
  return c;
}
FFieldClassVariant FProperty::StaticClass() {
  static FFieldClass* c = new FFieldClass(STR("Property"), FField::StaticClass().ToFieldClass());
  return c;
}
// The last argument sets the parent link: ClassProperty leads to ObjectProperty, then
// ObjectPropertyBase, Property and Field.
HLY_FIELD_CLASS(FInt8Property, "Int8Property", FProperty::StaticClass())
HLY_FIELD_CLASS(FInt16Property, "Int16Property", FProperty::StaticClass())
HLY_FIELD_CLASS(FIntProperty, "IntProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FInt64Property, "Int64Property", FProperty::StaticClass())
HLY_FIELD_CLASS(FByteProperty, "ByteProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FUInt16Property, "UInt16Property", FProperty::StaticClass())
HLY_FIELD_CLASS(FUInt32Property, "UInt32Property", FProperty::StaticClass())
HLY_FIELD_CLASS(FUInt64Property, "UInt64Property", FProperty::StaticClass())
HLY_FIELD_CLASS(FFloatProperty, "FloatProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FDoubleProperty, "DoubleProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FNameProperty, "NameProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FStrProperty, "StrProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FTextProperty, "TextProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FObjectPropertyBase, "ObjectPropertyBase", FProperty::StaticClass())
HLY_FIELD_CLASS(FObjectProperty, "ObjectProperty", FObjectPropertyBase::StaticClass())
HLY_FIELD_CLASS(FClassProperty, "ClassProperty", FObjectProperty::StaticClass())
HLY_FIELD_CLASS(FWeakObjectProperty, "WeakObjectProperty", FObjectPropertyBase::StaticClass())
HLY_FIELD_CLASS(FBoolProperty, "BoolProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FStructProperty, "StructProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FArrayProperty, "ArrayProperty", FProperty::StaticClass())
HLY_FIELD_CLASS(FMapProperty, "MapProperty", FProperty::StaticClass())
#undef HLY_FIELD_CLASS

namespace {
// FNV-1a: each byte is XORed in before the multiply. With n of 0 the starting value comes back.
uint32 HashBytes(const void* p, std::size_t n) {
  uint32 h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8*>(p)[i]) * 16777619u;
  return h;
}
}  // namespace

// All-zero bytes serve as the empty value here; bool, array and map properties override this with
// their own start state.
void FProperty::InitializeValue(void* dest) const { std::memset(dest, 0, static_cast<std::size_t>(ElementSize)); }

// Strings go through FString assignment, which needs dest to hold a valid string already, so raw
// memory must pass through InitializeValue first. Other kinds that reach this base version are
// copied as ElementSize raw bytes, and memmove lets the two ranges overlap.
void FProperty::CopySingleValue(void* dest, const void* src) const {
  if (IsOfClass(FStrProperty::StaticClass())) {
    *static_cast<FString*>(dest) = *static_cast<const FString*>(src);
  } else {
    std::memmove(dest, src, static_cast<std::size_t>(ElementSize));
  }
}

void FProperty::DestroyValue(void* dest) const {
  if (IsOfClass(FStrProperty::StaticClass())) {
    static_cast<FString*>(dest)->~FString();
    // Restores the zeroed state that InitializeValue gives, so the slot can be assigned to again.
    std::memset(dest, 0, sizeof(FString));
  }
}

uint32 FProperty::GetValueTypeHash(const void* src) const {
  if (IsOfClass(FNameProperty::StaticClass())) return GetTypeHash(*static_cast<const FName*>(src));
  // Tested before the size switch, which would hash the bytes of the string object and not its
  // text.
  if (IsOfClass(FStrProperty::StaticClass())) {
    const FString& s = *static_cast<const FString*>(src);
    StringType lower(s.GetCharArray());
    for (auto& c : lower) {
      // Folds A to Z only, so Key and KEY hash alike; letters outside that range keep their case.
      if (c >= u'A' && c <= u'Z') c = static_cast<CharType>(c + 32);
    }
    return HashBytes(lower.data(), lower.size() * sizeof(CharType));
  }
  switch (ElementSize) {
    case 1: return *static_cast<const uint8*>(src);
    case 2: return *static_cast<const uint16*>(src);
    case 4: return *static_cast<const uint32*>(src);
    case 8: {
      const uint64 v = *static_cast<const uint64*>(src);
      // Both halves take part: 0x0000000100000002 gives 2 ^ 1 = 3.
      return static_cast<uint32>(v) ^ static_cast<uint32>(v >> 32);
    }
    default: return HashBytes(src, static_cast<std::size_t>(ElementSize));
  }
}

uint32 FObjectPropertyBase::GetValueTypeHash(const void* src) const {
  // Drops the low four address bits, so 0x1230 hashes as 0x123 and objects 16 bytes apart differ
  // in the low bits that pick a map bucket.
  return static_cast<uint32>(*static_cast<const std::uintptr_t*>(src) >> 4);
}

// Uses the bool accessors in place of the base class's raw byte clear and copy, so how the flag
// sits in its storage is left to them.
void FBoolProperty::InitializeValue(void* dest) const { SetPropertyValue(dest, false); }
void FBoolProperty::CopySingleValue(void* dest, const void* src) const {
  SetPropertyValue(dest, GetPropertyValue(src));
}

// ---- Arrays ----
void FArrayProperty::InitializeValue(void* dest) const { std::memset(dest, 0, sizeof(FScriptArray)); }
// Destroys the elements before freeing the block that holds them, then zeroes the fields. The
// result is a valid empty array, which CopySingleValue relies on.
void FArrayProperty::DestroyValue(void* dest) const {
  auto& a = hly::standin::ue::FieldsOf(*static_cast<FScriptArray*>(dest));
  for (int32 i = 0; i < a.ArrayNum; ++i) Inner->DestroyValue(static_cast<uint8*>(a.Data) + i * Inner->GetElementSize());
  FMemory::Free(a.Data);
  a = {};
}
void FArrayProperty::CopySingleValue(void* dest, const void* src) const {
  // Without this, a self-copy would destroy the source before reading it.
  if (dest == src) return;
  DestroyValue(dest);
  const auto& from = hly::standin::ue::FieldsOf(*const_cast<FScriptArray*>(static_cast<const FScriptArray*>(src)));
  auto& to = hly::standin::ue::FieldsOf(*static_cast<FScriptArray*>(dest));
  // An empty source leaves dest zeroed, with no allocation.
  if (from.ArrayNum == 0) return;
  const int32 size = Inner->GetElementSize();
  to.Data = FMemory::Malloc(static_cast<std::size_t>(from.ArrayNum) * size, Inner->GetMinAlignment());
  // Capacity is set to the exact count; spare room in the source is not carried over.
  to.ArrayNum = to.ArrayMax = from.ArrayNum;
  for (int32 i = 0; i < from.ArrayNum; ++i) {
    void* d = static_cast<uint8*>(to.Data) + i * size;
    // The new block is raw memory, and copying a string or a nested array first looks at what dest
    // already holds, so each element must be initialized before the copy.
    Inner->InitializeValue(d);
    Inner->CopySingleValue(d, static_cast<const uint8*>(from.Data) + i * size);
  }
}

// ---- Maps ----
void FMapProperty::InitializeValue(void* dest) const {
  auto* map = static_cast<FScriptMap*>(dest);
  std::memset(map, 0, sizeof *map);
  // Zero would name slot 0 as free; -1 means the free list is empty.
  map->Pairs.Elements.FirstFreeIndex = -1;
}

void FMapProperty::DestroyValue(void* dest) const {
  auto* map = static_cast<FScriptMap*>(dest);
  FScriptSparseArray& e = map->Pairs.Elements;
  const FScriptMapLayout MapLayout = hly::standin::ue::MapLayoutOf(this);
  const FScriptSetLayout& set = MapLayout.SetLayout;
  const uint32* bits = e.AllocationFlags.GetData();
  for (int32 i = 0; i < e.Data.ArrayNum && i < e.AllocationFlags.NumBits; ++i) {
    // Free slots hold list links where the key and value would be, so they must not be destroyed
    // as values. Slot 35 is bit 3 of word 1.
    if ((bits[i / 32] >> (i % 32) & 1u) == 0) continue;
    auto* element = static_cast<uint8*>(e.Data.Data) + static_cast<std::size_t>(i) * set.Size;
    KeyProp->DestroyValue(element);
    ValueProp->DestroyValue(element + MapLayout.ValueOffset);
  }
  FMemory::Free(e.Data.Data);
  FMemory::Free(e.AllocationFlags.SecondaryData);
  FMemory::Free(map->Pairs.SecondaryHash);
  // Clears the freed pointers and counts and sets the free list back to empty, so the map can be
  // filled again.
  InitializeValue(dest);
}

void FMapProperty::CopySingleValue(void* dest, const void* src) const {
  if (dest == src) return;
  DestroyValue(dest);
  const auto* from = static_cast<const FScriptMap*>(src);
  const FScriptSparseArray& e = from->Pairs.Elements;
  const FScriptMapLayout MapLayout = hly::standin::ue::MapLayoutOf(this);
  const uint32* bits = e.AllocationFlags.GetData();
  for (int32 i = 0; i < e.Data.ArrayNum && i < e.AllocationFlags.NumBits; ++i) {
    // Holes in the source are skipped, so slot numbers in a copy need not match those in the
    // source.
    if ((bits[i / 32] >> (i % 32) & 1u) == 0) continue;
    auto* element = static_cast<const uint8*>(e.Data.Data) + static_cast<std::size_t>(i) * MapLayout.SetLayout.Size;
    hly::standin::ue::MapAdd(this, dest, element, element + MapLayout.ValueOffset);
  }
}

}  // namespace RC::Unreal

namespace hly::standin::ue {

using namespace RC::Unreal;

ScriptArrayFields& FieldsOf(FScriptArray& array) { return *reinterpret_cast<ScriptArrayFields*>(&array); }
// Checks the size only; the order and types of the fields must be kept in step by hand.
static_assert(sizeof(ScriptArrayFields) == sizeof(FScriptArray));

// For a 4-byte key and an 8-byte value aligned to 8, the value lands at 8 and the pair takes 16
// bytes. The links follow at 16 and 20, and the element is 24 bytes. For a 1-byte key and value,
// the value is at 1, the pair takes 2, the links sit at 4 and 8, and the element is 12 bytes with
// alignment 4.
FScriptMapLayout MapLayoutOf(const FMapProperty* property) {
  // The pair as a struct (key, then value at its alignment, padded to the pair's alignment), then
  // the set element's two 32-bit links; a sparse slot holds at least its free-list link.
  auto align = [](int32 v, int32 a) { return (v + a - 1) / a * a; };
  const FProperty* key = property->KeyProp;
  const FProperty* value = property->ValueProp;
  FScriptMapLayout layout{};
  layout.ValueOffset = align(key->GetElementSize(), value->GetMinAlignment());
  const int32 pairAlign = std::max(key->GetMinAlignment(), value->GetMinAlignment());
  const int32 pairSize = align(layout.ValueOffset + value->GetElementSize(), pairAlign);
  layout.SetLayout.HashNextIdOffset = align(pairSize, 4);
  layout.SetLayout.HashIndexOffset = layout.SetLayout.HashNextIdOffset + 4;
  layout.SetLayout.Alignment = std::max(pairAlign, 4);
  layout.SetLayout.Size = std::max(align(layout.SetLayout.HashIndexOffset + 4, layout.SetLayout.Alignment), 8);
  return layout;
}

namespace {

FScriptMap* MapOf(const FMapProperty* p, void* container) {
  return p->ContainerPtrToValuePtr<FScriptMap>(container);
}
// The key sits at the start of the element, so this is also the key's address. The index is not
// checked here. Pointers from it go stale when MapAdd grows the storage.
uint8* ElementAt(FScriptMap* map, const FScriptSetLayout& set, int32 index) {
  return static_cast<uint8*>(map->Pairs.Elements.Data.Data) + static_cast<std::size_t>(index) * set.Size;
}
// Slots past NumBits count as free. Callers pass indices of zero or more.
bool Allocated(const FScriptMap* map, int32 index) {
  const FScriptBitArray& b = map->Pairs.Elements.AllocationFlags;
  return index < b.NumBits && ((b.GetData()[index / 32] >> (index % 32)) & 1u) != 0;
}
void SetBit(FScriptMap* map, int32 index, bool on) {
  FScriptBitArray& b = map->Pairs.Elements.AllocationFlags;
  if (index >= b.MaxBits && index >= 128) {
    // Doubles the words needed, so growth is rare: index 128 needs 5 words and gets 10, which is
    // 320 bits.
    const int32 words = (index / 32 + 1) * 2;
    auto* data = static_cast<uint32*>(FMemory::Malloc(static_cast<std::size_t>(words) * 4));
    std::memset(data, 0, static_cast<std::size_t>(words) * 4);
    // The old bits must be copied before SecondaryData is freed and replaced, since they may live
    // in that buffer. At least the first 128 bits are carried over.
    std::memcpy(data, b.GetData(), static_cast<std::size_t>(std::max(b.MaxBits, 128)) / 8);
    FMemory::Free(b.SecondaryData);
    b.SecondaryData = data;
    b.MaxBits = words * 32;
  } else if (b.MaxBits < 128 && b.SecondaryData == nullptr) {
    // A zeroed map starts with MaxBits of 0; the first 128 bits need no separate buffer.
    b.MaxBits = 128;
  }
  // NumBits only grows here; clearing a bit leaves it unchanged.
  if (index >= b.NumBits) b.NumBits = index + 1;
  uint32& word = b.GetData()[index / 32];
  word = on ? (word | (1u << (index % 32))) : (word & ~(1u << (index % 32)));
}

// The count must be a power of two, because hashes are reduced with size - 1 as a mask. 3 elements
// give 1 bucket, 4 give bit_ceil(10) = 16, and 18 give bit_ceil(17) = 32.
int32 Buckets(int32 elements) {
  if (elements < 4) return 1;
  return static_cast<int32>(std::bit_ceil(static_cast<uint32>(elements / 2 + 8)));
}

// Rebuilds every chain from the allocation bits, in time linear in the slot count. MapAdd and
// MapRemove call it last, so they never patch chains themselves, but the bits and the free count
// must be right by then.
void Rehash(const FMapProperty* p, FScriptMap* map) {
  const FScriptSetLayout set = MapLayoutOf(p).SetLayout;
  FScriptSparseArray& e = map->Pairs.Elements;
  const int32 count = e.Data.ArrayNum - e.NumFreeIndices;
  const int32 size = Buckets(count);
  if (size != map->Pairs.HashSize) {
    FMemory::Free(map->Pairs.SecondaryHash);
    map->Pairs.SecondaryHash =
        size > 1 ? static_cast<int32*>(FMemory::Malloc(static_cast<std::size_t>(size) * 4)) : nullptr;
    map->Pairs.HashSize = size;
  }
  int32* hash = map->Pairs.GetHash();
  // -1 ends a chain, and FindIndex stops on it.
  for (int32 i = 0; i < size; ++i) hash[i] = -1;
  for (int32 i = 0; i < e.Data.ArrayNum; ++i) {
    if (!Allocated(map, i)) continue;
    uint8* element = ElementAt(map, set, i);
    const int32 bucket = static_cast<int32>(p->KeyProp->GetValueTypeHash(element) & static_cast<uint32>(size - 1));
    // Pushes the element on the front of its chain: the old head becomes its next link, then it
    // becomes the head. If slots 0 and 2 share a bucket, the head is 2, its next is 0, and the
    // next of 0 is -1.
    std::memcpy(element + set.HashNextIdOffset, &hash[bucket], 4);
    std::memcpy(element + set.HashIndexOffset, &bucket, 4);
    hash[bucket] = i;
  }
}

int32 FindIndex(const FMapProperty* p, FScriptMap* map, const void* key) {
  const FScriptSetLayout set = MapLayoutOf(p).SetLayout;
  // A freshly initialized map has no buckets, and the mask below would be meaningless for it.
  if (map->Pairs.HashSize <= 0) return -1;
  const int32* hash = map->Pairs.GetHash();
  const uint32 bucket = p->KeyProp->GetValueTypeHash(key) & static_cast<uint32>(map->Pairs.HashSize - 1);
  for (int32 id = hash[bucket], guard = 0; id != -1; ++guard) {
    // A sound chain visits each slot at most once, so more steps than slots means a loop. A bad
    // link or a loop is reported and then treated as key not found.
    if (id < 0 || id >= map->Pairs.Elements.Data.ArrayNum || guard > map->Pairs.Elements.Data.ArrayNum) {
      ReportViolation("UE4SS: script map hash chain leaves its elements");
      return -1;
    }
    uint8* element = ElementAt(map, set, id);
    if (Allocated(map, id) && std::memcmp(element, key, static_cast<std::size_t>(p->KeyProp->GetElementSize())) == 0) {
      return id;
    }
    std::memcpy(&id, element + set.HashNextIdOffset, 4);
  }
  return -1;
}

}  // namespace

// Returns the address of the value inside the map, or null when the key is absent. A later MapAdd
// may move the storage, and MapRemove destroys the value, so don't hold the pointer across either.
void* MapFind(const FMapProperty* property, void* container, const void* key) {
  FScriptMap* map = MapOf(property, container);
  const int32 index = FindIndex(property, map, key);
  return index < 0 ? nullptr : ElementAt(map, MapLayoutOf(property).SetLayout, index) + MapLayoutOf(property).ValueOffset;
}

std::int32_t MapNum(const FMapProperty* property, void* container) {
  const FScriptMap* map = MapOf(property, container);
  // ArrayNum counts slots, holes included, and removal does not lower it: 5 slots with 2 free make
  // 3 pairs.
  return map->Pairs.Elements.Data.ArrayNum - map->Pairs.Elements.NumFreeIndices;
}

// For a key already present, only the value is replaced and the stored key stays. Otherwise a free
// slot is reused before the storage grows.
void MapAdd(const FMapProperty* property, void* container, const void* key, const void* value) {
  FScriptMap* map = MapOf(property, container);
  const FScriptMapLayout layout = MapLayoutOf(property);
  int32 index = FindIndex(property, map, key);
  if (index < 0) {
    FScriptSparseArray& e = map->Pairs.Elements;
    if (e.NumFreeIndices > 0) {
      index = e.FirstFreeIndex;
      int32 next;
      std::memcpy(&next, ElementAt(map, layout.SetLayout, index) + 4, 4);  // free link: {prev, next}
      e.FirstFreeIndex = next;
      // The new list head has no predecessor; four 0xFF bytes write -1 into its prev link.
      if (next >= 0) std::memset(ElementAt(map, layout.SetLayout, next), 0xFF, 4);
      --e.NumFreeIndices;
    } else {
      if (e.Data.ArrayNum == e.Data.ArrayMax) {
        // Capacity goes 4, 8, 16 and so on, doubling each time the slots run out.
        const int32 want = e.Data.ArrayMax == 0 ? 4 : e.Data.ArrayMax * 2;
        e.Data.Data = FMemory::Realloc(e.Data.Data, static_cast<std::size_t>(want) * layout.SetLayout.Size,
                                       static_cast<uint32>(layout.SetLayout.Alignment));
        e.Data.ArrayMax = want;
      }
      index = e.Data.ArrayNum++;
    }
    SetBit(map, index, true);
    // Looked up only now, since Realloc may have moved the block.
    uint8* element = ElementAt(map, layout.SetLayout, index);
    // The slot holds either old free links or uninitialized memory, and CopySingleValue needs a
    // valid value to write over.
    property->KeyProp->InitializeValue(element);
    property->ValueProp->InitializeValue(element + layout.ValueOffset);
    property->KeyProp->CopySingleValue(element, key);
  }
  property->ValueProp->CopySingleValue(ElementAt(map, layout.SetLayout, index) + layout.ValueOffset, value);
  Rehash(property, map);
}

// Returns false and changes nothing when the key is absent. Other elements keep their slots, as
// the storage is not compacted.
bool MapRemove(const FMapProperty* property, void* container, const void* key) {
  FScriptMap* map = MapOf(property, container);
  const FScriptMapLayout layout = MapLayoutOf(property);
  const int32 index = FindIndex(property, map, key);
  if (index < 0) return false;
  uint8* element = ElementAt(map, layout.SetLayout, index);
  // Key and value must be destroyed before the free links are written, since the links overwrite
  // the first 8 bytes of the slot.
  property->KeyProp->DestroyValue(element);
  property->ValueProp->DestroyValue(element + layout.ValueOffset);
  // Must come before Rehash, which leaves out slots whose bit is clear.
  SetBit(map, index, false);
  FScriptSparseArray& e = map->Pairs.Elements;
  // The slot becomes the list head, as {prev, next}. Removing slot 1 and then slot 3 from a full
  // map leaves 3 with {-1, 1} and 1 with {3, -1}, so the next new key takes slot 3.
  const int32 link[2] = {-1, e.FirstFreeIndex};
  std::memcpy(element, link, 8);
  if (e.FirstFreeIndex >= 0) std::memcpy(ElementAt(map, layout.SetLayout, e.FirstFreeIndex), &index, 4);
  e.FirstFreeIndex = index;
  ++e.NumFreeIndices;
  Rehash(property, map);
  return true;
}

}  // namespace hly::standin::ue
