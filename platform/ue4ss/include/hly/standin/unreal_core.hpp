// UE4SS stand-in: names, engine memory, containers, objects and reflection in the engine's layouts.
// Objects are raw blocks in the engine layout (header 0x28: vtable @0, flags @8, index @0xC,
// class @0x10, FName @0x18, outer @0x20) held in a chunked object array; reflection objects are
// ours. Engine layout assumptions (pinned by static_asserts and the layout manifest):
// - FName 8 (comparison index, number); TArray/FString 16; FWeakObjectPtr 8 (index, serial);
//   object-array item 24; script array 16 (the script map's layout is the stand-in's test control's).
// - FMemory::QuantizeSize rounds to 16 bytes.
// Test control: hly/standin/ue4ss.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <Constructs/Generator.hpp>
#include <DynamicOutput/DynamicOutput.hpp>

namespace RC::Unreal {

using int8 = std::int8_t;
using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;
using TCHAR = CharType;

// ---- FMemory ----
struct HLY_STANDIN_API FMemory {
  static void* Malloc(std::size_t count, uint32 alignment = 0);
  static void* Realloc(void* original, std::size_t count, uint32 alignment = 0);
  static void Free(void* original);
  static std::size_t QuantizeSize(std::size_t count, uint32 alignment = 0);
  static void* Memcpy(void* dest, const void* src, std::size_t count) { return std::memcpy(dest, src, count); }
  static void* Memzero(void* dest, std::size_t count) { return std::memset(dest, 0, count); }
};

// ---- FName ----
enum EFindName : int32 { FNAME_Find = 0, FNAME_Add = 1 };

class HLY_STANDIN_API FName {
 public:
  constexpr FName() = default;
  explicit constexpr FName(uint32 comparisonIndex, uint32 number) : ComparisonIndex(comparisonIndex), Number(number) {}
  // A name from text; a trailing "_<n>" becomes the number (n + 1), as the engine splits it. By
  // default only a name the engine already holds is found: text it has never seen gives None.
  // Adding by default, as the SDK's: a name not yet in the table is added, not answered with None.
  explicit FName(const CharType* text, EFindName mode = FNAME_Add, void* functionAddressOverride = nullptr);
  explicit FName(StringViewType text, EFindName mode = FNAME_Add, void* functionAddressOverride = nullptr);

  uint32 GetComparisonIndex() const { return ComparisonIndex; }
  uint32 GetNumber() const { return Number; }
  StringType ToString() const;
  bool operator==(FName other) const { return ComparisonIndex == other.ComparisonIndex && Number == other.Number; }
  bool operator!=(FName other) const { return !(*this == other); }
  bool operator!() const { return ComparisonIndex == 0 && Number == 0; }  // None
  bool Equals(const FName& other) const { return *this == other; }

 private:
  uint32 ComparisonIndex = 0;
  uint32 Number = 0;
};
static_assert(sizeof(FName) == 8);
inline constexpr FName NAME_None{};
inline uint32 GetTypeHash(const FName& name) { return name.GetComparisonIndex() + name.GetNumber(); }

// ---- Containers on FMemory ----
template <class T>
class TArray {
 public:
  TArray() = default;
  TArray(const TArray& other) { *this = other; }
  TArray& operator=(const TArray& other) {
    if (this != &other) {
      Empty();
      Reserve(other.ArrayNum);
      for (int32 i = 0; i < other.ArrayNum; ++i) Add(other.Data[i]);
    }
    return *this;
  }
  ~TArray() { Empty(); }

  int32 Num() const { return ArrayNum; }
  int32 Max() const { return ArrayMax; }
  T* GetData() { return Data; }
  const T* GetData() const { return Data; }
  T& operator[](int32 i) { return Data[i]; }
  const T& operator[](int32 i) const { return Data[i]; }
  T* begin() { return Data; }
  T* end() { return Data + ArrayNum; }
  const T* begin() const { return Data; }
  const T* end() const { return Data + ArrayNum; }
  bool IsValidIndex(int32 i) const { return i >= 0 && i < ArrayNum; }

  void Reserve(int32 n) {
    if (n <= ArrayMax) return;
    Data = static_cast<T*>(FMemory::Realloc(Data, sizeof(T) * static_cast<std::size_t>(n), alignof(T)));
    ArrayMax = n;
  }
  int32 Add(const T& value) {
    if (ArrayNum == ArrayMax) {
      // The engine's growth: 4 first, then 3/8 more plus 16, quantized by the allocator.
      const std::size_t want = ArrayMax == 0 ? 4 : static_cast<std::size_t>(ArrayNum) + 3 * (ArrayNum + 1) / 8 + 16;
      Reserve(static_cast<int32>(FMemory::QuantizeSize(want * sizeof(T), alignof(T)) / sizeof(T)));
    }
    new (Data + ArrayNum) T(value);
    return ArrayNum++;
  }
  void Empty() {
    for (int32 i = 0; i < ArrayNum; ++i) Data[i].~T();
    FMemory::Free(Data);
    Data = nullptr;
    ArrayNum = ArrayMax = 0;
  }

 private:
  T* Data = nullptr;
  int32 ArrayNum = 0;
  int32 ArrayMax = 0;
};
static_assert(sizeof(TArray<int>) == 16);

class HLY_STANDIN_API FString {
 public:
  FString() = default;
  FString(const CharType* text);
  FString(const FString& other) : FString(other.GetCharArray()) {}
  FString& operator=(const FString& other);
  const CharType* GetCharArray() const;  // never null: empty text is u""
  const TArray<CharType>& GetCharTArray() const { return Chars; }
  TArray<CharType>& GetCharTArray() { return Chars; }
  int32 Len() const { return Chars.Num() > 0 ? Chars.Num() - 1 : 0; }

 private:
  TArray<CharType> Chars;  // with its terminator when not empty
};
static_assert(sizeof(FString) == 16);

class UObject;
class UClass;
class UStruct;
class UFunction;
class FProperty;
class FField;

// ---- Object array ----
struct FUObjectItem {
  UObject* Object;
  int32 Flags;
  int32 ClusterRootIndex;
  int32 SerialNumber;
  int32 Padding;
};
static_assert(sizeof(FUObjectItem) == 24);

struct FChunkedFixedUObjectArray {
  static constexpr int32 NumElementsPerChunk = 65536;
  FUObjectItem** Objects;
  FUObjectItem* PreAllocatedObjects;
  int32 MaxElements;
  int32 NumElements;
  int32 MaxChunks;
  int32 NumChunks;
};
static_assert(offsetof(FChunkedFixedUObjectArray, NumElements) == 0x14 && sizeof(FChunkedFixedUObjectArray) == 32);

struct HLY_STANDIN_API FWeakObjectPtr {
 private:
  void Reset() { ObjectIndex = -1, ObjectSerialNumber = 0; }

 public:
  void operator=(UObject* object);
  UObject* Get() const;  // null once the object was collected or its slot reused

 private:
  int32 ObjectIndex = -1;
  int32 ObjectSerialNumber = 0;
};
static_assert(sizeof(FWeakObjectPtr) == 8);

// ---- Object flags ----
enum EObjectFlags : int32 {
  RF_NoFlags = 0,
  RF_Public = 0x1,
  RF_Standalone = 0x2,
  RF_ClassDefaultObject = 0x10,
  RF_ArchetypeObject = 0x20,
  RF_BeginDestroyed = 0x8000,
  RF_FinishDestroyed = 0x10000,
};
enum EInternalObjectFlags : int32 { PendingKill = 0x20000000, RootSet = 0x40000000, Unreachable = 0x10000000 };

// ---- Objects ----
class HLY_STANDIN_API UObjectBase {
 public:
  // The members as the SDK reaches them: references, const ones through a const object.
  UClass*& GetClassPrivate() { return ClassPrivate; }
  const UClass*& GetClassPrivate() const { return ConstRef(ClassPrivate); }
  UObject*& GetOuterPrivate() { return OuterPrivate; }
  const UObject*& GetOuterPrivate() const { return ConstRef(OuterPrivate); }
  FName& GetNamePrivate() { return NamePrivate; }
  const FName& GetNamePrivate() const { return NamePrivate; }
  EObjectFlags& GetObjectFlags() { return ObjectFlags; }
  const EObjectFlags& GetObjectFlags() const { return ObjectFlags; }
  int32 GetInternalIndex() const { return InternalIndex; }
  bool HasAnyFlags(EObjectFlags flags) { return (ObjectFlags & flags) != 0; }
  bool IsA(UClass* cls) const;
  // The object array item's root-set flag: a rooted object survives collection.
  void SetRootSet();
  void ClearRootSet();
  bool IsRooted() const;

  UObjectBase() = default;  // the stand-in places objects; nothing else constructs them

 protected:
  template <class T>
  static const T*& ConstRef(T* const& member) {
    return const_cast<const T*&>(reinterpret_cast<const T* const&>(member));
  }

  void* VTable = nullptr;
  EObjectFlags ObjectFlags = RF_NoFlags;
  int32 InternalIndex = -1;
  UClass* ClassPrivate = nullptr;
  FName NamePrivate;
  UObject* OuterPrivate = nullptr;
  friend struct ObjectAccess;
};

class FOutputDevice;

class HLY_STANDIN_API UObject : public UObjectBase {
 public:
  StringType GetName() const;
  StringType GetPathName(const UObject* stopOuter = nullptr) const;
  // "<class name> <path name>"
  StringType GetFullName(const UObject* stopOuter = nullptr) const;
  UObject*& GetOuter() { return OuterPrivate; }
  const UObject*& GetOuter() const { return ConstRef(OuterPrivate); }
  UClass*& GetClass() { return ClassPrivate; }
  const UClass*& GetClass() const { return ConstRef(ClassPrivate); }
  // Whether any address holds a live object of the object array, not pending kill.
  static bool IsReal(const void* rawObject);
  FProperty* GetPropertyByNameInChain(const CharType* name);
  UFunction* GetFunctionByNameInChain(const CharType* name) const;
  UFunction* GetFunctionByNameInChain(FName name) const;
  void* GetValuePtrByPropertyNameInChain(const CharType* name);
  template <class T>
  T* GetValuePtrByPropertyNameInChain(const CharType* name) {
    return static_cast<T*>(GetValuePtrByPropertyNameInChain(name));
  }
  // Pre vector → script pre-hooks → body → script post-hooks → post vector, on the game thread.
  void ProcessEvent(UFunction* function, void* parms);
  // The world the object lives in: the first object of class "World" (or a subclass) on its outer
  // chain, itself included; null without one.
  class UWorld* GetWorld() const;
  // The console's dispatch to the object: the command's first word names a function of the class
  // chain that carries FUNC_Exec; it runs with a zeroed parameter block (arguments are not
  // modelled). False when there is none. Game thread.
  bool ProcessConsoleExec(const CharType* command, FOutputDevice& output, UObject* executor);
};
static_assert(sizeof(UObject) == 0x28);

class HLY_STANDIN_API UField : public UObject {
 public:
  UField* Next = nullptr;
};

struct StructData;

class HLY_STANDIN_API UStruct : public UField {
 public:
  UStruct*& GetSuperStruct() { return SuperStruct; }
  const UStruct*& GetSuperStruct() const { return ConstRef(SuperStruct); }
  int32& GetPropertiesSize() { return PropertiesSize; }
  const int32& GetPropertiesSize() const { return PropertiesSize; }
  int32& GetMinAlignment() { return MinAlignment; }
  const int32& GetMinAlignment() const { return MinAlignment; }
  // The struct's own properties (not the super's), in declaration order.
  const std::vector<FProperty*>& GetOwnProperties() const;
  // The supers, nearest first (not the struct itself); the struct's own properties in order.
  Generator<UStruct*> ForEachSuperStruct();
  Generator<FProperty*> ForEachProperty();
  bool IsChildOf(const UStruct* other) const;
  FProperty* FindProperty(FName name);  // in the chain

  UStruct* SuperStruct = nullptr;
  int32 PropertiesSize = 0;
  int32 MinAlignment = 8;
  StructData* Data = nullptr;
};

class HLY_STANDIN_API UScriptStruct : public UStruct {
 public:
  static UClass* StaticClass();
};

class HLY_STANDIN_API UClass : public UStruct {
 public:
  static UClass* StaticClass();
  UObject*& GetClassDefaultObject() { return ClassDefaultObject; }
  const UObject*& GetClassDefaultObject() const { return ConstRef(ClassDefaultObject); }
  UClass* GetSuperClass() const { return static_cast<UClass*>(SuperStruct); }
  UObject* ClassDefaultObject = nullptr;
};

enum EFunctionFlags : uint32 { FUNC_Final = 0x1, FUNC_Exec = 0x200, FUNC_Native = 0x400, FUNC_Event = 0x800, FUNC_Static = 0x2000,
                               FUNC_Public = 0x20000, FUNC_HasOutParms = 0x400000, FUNC_BlueprintCallable = 0x4000000 };

class HLY_STANDIN_API UFunction : public UStruct {
 public:
  static UClass* StaticClass();
  EFunctionFlags& GetFunctionFlags() { return FunctionFlags; }
  const EFunctionFlags& GetFunctionFlags() const { return FunctionFlags; }
  uint8 GetNumParms() const { return NumParms; }
  uint16 GetParmsSize() const { return ParmsSize; }
  uint16 GetReturnValueOffset() const { return ReturnValueOffset; }
  FProperty* GetReturnProperty() const;

  EFunctionFlags FunctionFlags = static_cast<EFunctionFlags>(FUNC_Native | FUNC_Public);
  uint8 NumParms = 0;
  uint16 ParmsSize = 0;
  uint16 ReturnValueOffset = 0xFFFF;
};

namespace ELogVerbosity {
enum Type : uint8 { NoLogging = 0, Fatal, Error, Warning, Display, Log, Verbose, VeryVerbose, All = VeryVerbose };
}  // namespace ELogVerbosity

// Where console output goes; only its text is modelled.
class HLY_STANDIN_API FOutputDevice {
 public:
  virtual ~FOutputDevice() = default;
  virtual void Virtual_Serialize(const CharType*, ELogVerbosity::Type, const FName&) {}
  virtual void Virtual_Serialize(const CharType* text, ELogVerbosity::Type verbosity, const FName& category, const double) {
    Virtual_Serialize(text, verbosity, category);
  }
};

// ---- The script frame a script hook sees ----
// Its fields in the engine's layout; the SDK reaches them through FFrame's accessors.
struct FFrameLayout {
  void* VTable;             // FOutputDevice
  uint8 OutputDeviceData[8];
  UFunction* Node;          // @0x10
  UObject* Object;          // @0x18
  uint8* Code;              // @0x20
  uint8* Locals;            // @0x28: the parameter block
  FProperty* MostRecentProperty;
  uint8* MostRecentPropertyAddress;
};
static_assert(offsetof(FFrameLayout, Node) == 0x10 && offsetof(FFrameLayout, Locals) == 0x28);
struct FFrame {
  UFunction* Node() { return Fields.Node; }
  UObject* Object() { return Fields.Object; }
  uint8* Code() { return Fields.Code; }
  uint8* Locals() { return Fields.Locals; }
  uint8* MostRecentPropertyAddress() { return Fields.MostRecentPropertyAddress; }
  FFrameLayout Fields;
};

// ---- Fields and properties ----
class HLY_STANDIN_API FFieldClass {
 public:
  FFieldClass(const CharType* name, FFieldClass* super) : Name(name), Super(super) {}
  FName GetFName() const { return FName(Name, FNAME_Add); }
  StringType GetName() const { return Name; }
  bool IsChildOf(const FFieldClass* other) const {
    for (const FFieldClass* c = this; c != nullptr; c = c->Super) {
      if (c == other) return true;
    }
    return false;
  }

 private:
  const CharType* Name;
  FFieldClass* Super;
};

// A field's class: an FFieldClass, or (for fields the engine still keeps as objects) a UClass; only
// the first kind is modelled.
class HLY_STANDIN_API FFieldClassVariant {
 public:
  FFieldClassVariant() = default;
  FFieldClassVariant(FFieldClass* field) : Field(field) {}
  bool IsValid() const { return Field != nullptr; }
  FName GetFName() const { return Field != nullptr ? Field->GetFName() : FName(); }
  StringType GetName() const { return Field != nullptr ? Field->GetName() : StringType(); }
  bool IsChildOf(FFieldClassVariant other) const { return Field != nullptr && Field->IsChildOf(other.Field); }
  bool operator==(const FFieldClassVariant& other) const { return Field == other.Field; }
  FFieldClass* ToFieldClass() const { return Field; }

 private:
  FFieldClass* Field = nullptr;
};

class HLY_STANDIN_API FField {
 public:
  virtual ~FField() = default;
  static FFieldClassVariant StaticClass();
  FFieldClassVariant GetClass() { return ClassPrivate; }
  FName GetFName() { return NamePrivate; }
  StringType GetName() { return NamePrivate.ToString(); }
  UStruct* GetOwnerStruct() const { return Owner; }
  // The outermost object owning the field (its struct or class).
  UObject* GetOutermostOwner() { return Owner; }
  bool IsA(const FFieldClassVariant& cls) { return IsOfClass(cls); }
  template <class T>
  bool IsA() {
    return IsA(T::StaticClass());
  }
  FField* Next = nullptr;

 protected:
  FField(FFieldClassVariant cls, UStruct* owner, FName name) : ClassPrivate(cls.ToFieldClass()), Owner(owner), NamePrivate(name) {}
  // IsA for the stand-in's own const code (the SDK's IsA is not const).
  bool IsOfClass(const FFieldClassVariant& cls) const {
    return ClassPrivate != nullptr && ClassPrivate->IsChildOf(cls.ToFieldClass());
  }
  FFieldClass* ClassPrivate;
  UStruct* Owner;
  FName NamePrivate;
};

enum EPropertyFlags : uint64 { CPF_None = 0, CPF_Parm = 0x80, CPF_OutParm = 0x100, CPF_ReturnParm = 0x400 };

class HLY_STANDIN_API FProperty : public FField {
 public:
  static FFieldClassVariant StaticClass();
  int32 GetOffset_Internal() const { return Offset_Internal; }
  int32 GetElementSize() const { return ElementSize; }
  int32 GetArrayDim() const { return ArrayDim; }
  int32 GetSize() const { return ElementSize * ArrayDim; }
  int32 GetMinAlignment() const { return Alignment; }
  EPropertyFlags& GetPropertyFlags() { return PropertyFlags; }
  const EPropertyFlags& GetPropertyFlags() const { return PropertyFlags; }
  bool HasAnyPropertyFlags(EPropertyFlags flags) { return (PropertyFlags & flags) != 0; }
  template <class T = void>
  T* ContainerPtrToValuePtr(void* container, int32 index = 0) const {
    return reinterpret_cast<T*>(static_cast<uint8*>(container) + Offset_Internal + index * ElementSize);
  }
  // Engine semantics for the kinds modelled: zero-fill (bool: its bit cleared), copy, hash.
  virtual void InitializeValue(void* dest) const;
  virtual void CopySingleValue(void* dest, const void* src) const;
  virtual uint32 GetValueTypeHash(const void* src) const;
  virtual void DestroyValue(void* dest) const;

  int32 ArrayDim = 1;
  int32 ElementSize = 0;
  int32 Alignment = 1;
  EPropertyFlags PropertyFlags = CPF_None;
  int32 Offset_Internal = 0;

 protected:
  FProperty(FFieldClassVariant cls, UStruct* owner, FName name) : FField(cls, owner, name) {}
  friend struct PropertyFactory;
};

#define HLY_UE_PROPERTY(Name)                                                    \
  class HLY_STANDIN_API Name : public FProperty {                                \
   public:                                                                       \
    static FFieldClassVariant StaticClass();                                           \
    Name(UStruct* owner, FName name) : FProperty(StaticClass(), owner, name) {}  \
  };
HLY_UE_PROPERTY(FInt8Property)
HLY_UE_PROPERTY(FInt16Property)
HLY_UE_PROPERTY(FIntProperty)
HLY_UE_PROPERTY(FInt64Property)
HLY_UE_PROPERTY(FByteProperty)
HLY_UE_PROPERTY(FUInt16Property)
HLY_UE_PROPERTY(FUInt32Property)
HLY_UE_PROPERTY(FUInt64Property)
HLY_UE_PROPERTY(FFloatProperty)
HLY_UE_PROPERTY(FDoubleProperty)
HLY_UE_PROPERTY(FNameProperty)
HLY_UE_PROPERTY(FStrProperty)
HLY_UE_PROPERTY(FTextProperty)
#undef HLY_UE_PROPERTY

class HLY_STANDIN_API FObjectPropertyBase : public FProperty {
 public:
  static FFieldClassVariant StaticClass();
  UClass* GetPropertyClass() const { return PropertyClass; }
  UClass* PropertyClass = nullptr;
  uint32 GetValueTypeHash(const void* src) const override;

 protected:
  using FProperty::FProperty;
};
class HLY_STANDIN_API FObjectProperty : public FObjectPropertyBase {
 public:
  static FFieldClassVariant StaticClass();
  FObjectProperty(UStruct* owner, FName name) : FObjectPropertyBase(StaticClass(), owner, name) {}

 protected:
  using FObjectPropertyBase::FObjectPropertyBase;
};
class HLY_STANDIN_API FClassProperty : public FObjectProperty {
 public:
  static FFieldClassVariant StaticClass();
  FClassProperty(UStruct* owner, FName name) : FObjectProperty(StaticClass(), owner, name) {}
  UClass* MetaClass = nullptr;
};
class HLY_STANDIN_API FWeakObjectProperty : public FObjectPropertyBase {
 public:
  static FFieldClassVariant StaticClass();
  FWeakObjectProperty(UStruct* owner, FName name) : FObjectPropertyBase(StaticClass(), owner, name) {}
};

class HLY_STANDIN_API FBoolProperty : public FProperty {
 public:
  static FFieldClassVariant StaticClass();
  FBoolProperty(UStruct* owner, FName name) : FProperty(StaticClass(), owner, name) {}
  uint8 GetFieldSize() const { return FieldSize; }
  uint8 GetByteOffset() const { return ByteOffset; }
  uint8 GetByteMask() const { return ByteMask; }
  uint8 GetFieldMask() const { return FieldMask; }
  bool IsNativeBool() const { return FieldMask == 0xFF; }
  bool GetPropertyValue(const void* valueAddress) const {
    return (static_cast<const uint8*>(valueAddress)[ByteOffset] & FieldMask) != 0;
  }
  void SetPropertyValue(void* valueAddress, bool value) const {
    uint8& b = static_cast<uint8*>(valueAddress)[ByteOffset];
    b = static_cast<uint8>((b & ~FieldMask) | (value ? ByteMask : 0));
  }
  void InitializeValue(void* dest) const override;
  void CopySingleValue(void* dest, const void* src) const override;

  uint8 FieldSize = 1;
  uint8 ByteOffset = 0;
  uint8 ByteMask = 0xFF;
  uint8 FieldMask = 0xFF;
};

class HLY_STANDIN_API FStructProperty : public FProperty {
 public:
  static FFieldClassVariant StaticClass();
  FStructProperty(UStruct* owner, FName name) : FProperty(StaticClass(), owner, name) {}
  UScriptStruct* GetStruct() const { return Struct; }
  UScriptStruct* Struct = nullptr;
};

class HLY_STANDIN_API FArrayProperty : public FProperty {
 public:
  static FFieldClassVariant StaticClass();
  FArrayProperty(UStruct* owner, FName name) : FProperty(StaticClass(), owner, name) {}
  FProperty* GetInner() const { return Inner; }
  void InitializeValue(void* dest) const override;
  void CopySingleValue(void* dest, const void* src) const override;
  void DestroyValue(void* dest) const override;
  FProperty* Inner = nullptr;
};

// ---- The script array (engine layout): its fields are the SDK's protected ones ----
class FScriptArray {
 public:
  void* GetData() { return Data; }
  const void* GetData() const { return Data; }
  bool IsValidIndex(int32 i) const { return i >= 0 && i < ArrayNum; }
  bool IsEmpty() const { return ArrayNum == 0; }
  int32 Num() const { return ArrayNum; }
  int32 Max() const { return ArrayMax; }

 protected:
  void* Data = nullptr;
  int32 ArrayNum = 0;
  int32 ArrayMax = 0;
  friend struct ScriptArrayAccess;  // the stand-in's own property code and fixtures
};
static_assert(sizeof(FScriptArray) == 16);

class HLY_STANDIN_API FMapProperty : public FProperty {
 public:
  static FFieldClassVariant StaticClass();
  FMapProperty(UStruct* owner, FName name) : FProperty(StaticClass(), owner, name) {}
  FProperty*& GetKeyProp() { return KeyProp; }
  const FProperty*& GetKeyProp() const { return ConstRef(KeyProp); }
  FProperty*& GetValueProp() { return ValueProp; }
  const FProperty*& GetValueProp() const { return ConstRef(ValueProp); }
  void InitializeValue(void* dest) const override;
  void CopySingleValue(void* dest, const void* src) const override;
  void DestroyValue(void* dest) const override;

  FProperty* KeyProp = nullptr;
  FProperty* ValueProp = nullptr;

 private:
  template <class T>
  static const T*& ConstRef(T* const& member) {
    return const_cast<const T*&>(reinterpret_cast<const T* const&>(member));
  }
};

// A package: the outermost object of a path.
class HLY_STANDIN_API UPackage : public UObject {};
class ObjectSearcher;

// What a script function hook is given.
class UnrealScriptFunctionCallableContext {
 public:
  UObject* Context;
  FFrame& TheStack;
  void* RESULT_DECL;
  UnrealScriptFunctionCallableContext(UObject* context, FFrame& theStack, void* result)
      : Context(context), TheStack(theStack), RESULT_DECL(result) {}
};
using UnrealScriptFunctionCallable = std::function<void(UnrealScriptFunctionCallableContext& Context, void* CustomData)>;

// ---- Global lookups ----
namespace UObjectGlobals {
// By full path ("/Script/Engine.Actor", "/Game/Maps/Level.Level:PersistentLevel.Actor_1"); with a
// class, the object must be of it (or a subclass unless exact). Pending-kill objects are not found;
// a class default object is found by its path ("/Script/Engine.Default__GameplayStatics"), as the
// engine finds it for static library calls. FindFirstOf and FindAllOf never give CDOs (assumption).
// The engine's "any package" outer: the name is a full path or an object's own name, in any package.
// The SDK's is a UPackage*; here it is already the UObject* it is passed as, because turning the
// address -1 into a base-class pointer is an upcast the sanitizers rightly refuse.
inline UObject* ANY_PACKAGE{reinterpret_cast<UObject*>(static_cast<std::intptr_t>(-1))};
HLY_STANDIN_API UObject* FindObject(UClass* cls, UObject* outer, StringViewType name, bool exactClass = false,
                                    ObjectSearcher* searcher = nullptr);
HLY_STANDIN_API UObject* FindObject(UClass* cls, UObject* outer, const CharType* name, bool exactClass = false,
                                    ObjectSearcher* searcher = nullptr);
// An object of the type's own class by path.
template <class T>
T* FindObject(UObject* outer, const CharType* name, bool exactClass = false) {
  return static_cast<T*>(FindObject(T::StaticClass(), outer, name, exactClass));
}
// The type argument is the pointer type, as the SDK has it.
template <class T = UObject*>
T StaticFindObject(UClass* cls, UObject* outer, const CharType* name, bool exactClass = false) {
  return static_cast<T>(FindObject(cls, outer, name, exactClass));
}
template <class T = UObject*>
T StaticFindObject(UClass* cls, UObject* outer, StringViewType name, bool exactClass = false) {
  return static_cast<T>(FindObject(cls, outer, name, exactClass));
}
template <class T = UObject*>
T StaticFindObject(UClass* cls, UObject* outer, const StringType& name, bool exactClass = false) {
  return static_cast<T>(FindObject(cls, outer, name.c_str(), exactClass));
}
// By short class name, subclasses included, in object-array order.
HLY_STANDIN_API UObject* FindFirstOf(StringViewType shortClassName);
HLY_STANDIN_API UObject* FindFirstOf(const CharType* shortClassName);
HLY_STANDIN_API UObject* FindFirstOf(const StringType& shortClassName);
HLY_STANDIN_API void FindAllOf(StringViewType shortClassName, std::vector<UObject*>& out);
HLY_STANDIN_API void FindAllOf(const CharType* shortClassName, std::vector<UObject*>& out);
HLY_STANDIN_API void FindAllOf(const StringType& shortClassName, std::vector<UObject*>& out);

using CallbackId = int32;
// Hooks a script function by full path: pre runs before the body, post after. Returns the two ids.
HLY_STANDIN_API std::pair<CallbackId, CallbackId> RegisterHook(StringViewType functionPath,
                                                               const UnrealScriptFunctionCallable& pre,
                                                               const UnrealScriptFunctionCallable& post,
                                                               void* customData);
HLY_STANDIN_API std::pair<CallbackId, CallbackId> RegisterHook(UFunction* function,
                                                               const UnrealScriptFunctionCallable& pre,
                                                               const UnrealScriptFunctionCallable& post,
                                                               void* customData);
HLY_STANDIN_API void UnregisterHook(StringViewType functionPath, std::pair<CallbackId, CallbackId> ids);
HLY_STANDIN_API void UnregisterHook(UFunction* function, std::pair<CallbackId, CallbackId> ids);
}  // namespace UObjectGlobals

// A script function named by its full path ("/Script/Engine.KismetSystemLibrary:IsValid"). The
// loader assigns the SDK's; here it is found on first use and looked up again once the found one
// was collected.
class HLY_STANDIN_API ReflectedFunctionBase {
 public:
  ReflectedFunctionBase(const CharType* functionName) : FunctionFullNameNoType(functionName) {}
  const CharType* GetFullName() const { return FunctionFullNameNoType; }
  bool IsValid() { return Resolve() != nullptr; }

 protected:
  UFunction* Resolve();
  const CharType* FunctionFullNameNoType;

 private:
  FWeakObjectPtr Function;
};

// Called on an instance (a default object for a static library function).
class HLY_STANDIN_API InstancedReflectedFunction : public ReflectedFunctionBase {
 public:
  template <typename ParamsType>
  void operator()(UObject* instance, ParamsType& params) {
    instance->ProcessEvent(Resolve(), &params);
  }
};

class UEngine;
namespace Hook {
using ProcessEventCallback = std::function<void(UObject* context, UFunction* function, void* parms)>;
using EngineTickCallback = std::function<void(UEngine* engine, float deltaSeconds)>;
struct HLY_STANDIN_API StaticStorage {
  static std::vector<ProcessEventCallback> ProcessEventPreCallbacks;
  static std::vector<ProcessEventCallback> ProcessEventPostCallbacks;
};
// Appended at the end of the vector.
HLY_STANDIN_API void RegisterProcessEventPreCallback(const ProcessEventCallback& callback);
HLY_STANDIN_API void RegisterProcessEventPostCallback(const ProcessEventCallback& callback);
// Runs after every engine tick on the game thread; only the loader removes a mod's callbacks.
HLY_STANDIN_API void RegisterEngineTickPostCallback(const EngineTickCallback& callback);
}  // namespace Hook

class HLY_STANDIN_API UEngine : public UObject {};

class HLY_STANDIN_API Version {
 public:
  static int32 Major;
  static int32 Minor;
  static bool IsEqual(int32 major, int32 minor) { return Major == major && Minor == minor; }
  static bool IsAtLeast(int32 major, int32 minor) { return Major > major || (Major == major && Minor >= minor); }
  static bool IsBelow(int32 major, int32 minor) { return !IsAtLeast(major, minor); }
};

}  // namespace RC::Unreal
