// COM basics for the graphics stand-in: result codes, identities and IUnknown. On Windows these come
// through Windows.h; here only graphics code includes them, so the rest of the client never sees them.
#pragma once

#include <Windows.h>

#include <cstdint>
#include <type_traits>

using HRESULT = std::int32_t;
using UINT16 = std::uint16_t;
using UINT64 = std::uint64_t;
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define S_OK (static_cast<HRESULT>(0))
#define S_FALSE (static_cast<HRESULT>(1))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002u))
#define E_POINTER (static_cast<HRESULT>(0x80004003u))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000Eu))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
using IID = GUID;
using REFIID = const IID&;
using REFGUID = const GUID&;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
static_assert(sizeof(LUID) == 8);

// Identity values are the stand-in's own: only their distinctness matters here.
#define HLY_STANDIN_IID(n) \
  IID { 0x484C5900u + (n), 0x5354, 0x414E, { 0x44, 0x49, 0x4E, 0x47, 0, 0, 0, (n) } }

// What __uuidof gives on Windows: the identity of an interface type.
template <typename T>
struct hly_iid_of;
#define HLY_INTERFACE_IID(Interface, n)                   \
  inline constexpr IID IID_##Interface = HLY_STANDIN_IID(n); \
  template <>                                              \
  struct hly_iid_of<Interface> {                           \
    static constexpr const IID& value = IID_##Interface;   \
  }

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects die through Release only
};
HLY_INTERFACE_IID(IUnknown, 1);

template <typename T>
void** IID_PPV_ARGS_Helper(T** pp) {
  static_assert(std::is_base_of_v<IUnknown, T>, "IID_PPV_ARGS needs a pointer to an interface pointer");
  return reinterpret_cast<void**>(pp);
}
#define IID_PPV_ARGS(pp) hly_iid_of<std::remove_cvref_t<decltype(**(pp))>>::value, IID_PPV_ARGS_Helper(pp)
