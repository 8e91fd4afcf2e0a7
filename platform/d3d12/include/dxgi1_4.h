// DXGI stand-in: the factory and adapter enumeration the overlay's failure report reads. Behaviour
// and assumptions are documented in hly/standin/d3d12.h.
#pragma once

#include <Unknwn.h>

#include "dxgiformat.h"

#define DXGI_ERROR_INVALID_CALL (static_cast<HRESULT>(0x887A0001u))
#define DXGI_ERROR_NOT_FOUND (static_cast<HRESULT>(0x887A0002u))

struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};

struct IDXGIObject : IUnknown {};
struct IDXGIAdapter : IDXGIObject {};
struct IDXGIAdapter1 : IDXGIAdapter {
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};
struct IDXGIFactory : IDXGIObject {};
struct IDXGIFactory1 : IDXGIFactory {
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
};
struct IDXGIFactory2 : IDXGIFactory1 {};
struct IDXGIFactory3 : IDXGIFactory2 {};
struct IDXGIFactory4 : IDXGIFactory3 {};

HLY_INTERFACE_IID(IDXGIObject, 0x40);
HLY_INTERFACE_IID(IDXGIAdapter, 0x41);
HLY_INTERFACE_IID(IDXGIAdapter1, 0x42);
HLY_INTERFACE_IID(IDXGIFactory, 0x43);
HLY_INTERFACE_IID(IDXGIFactory1, 0x44);
HLY_INTERFACE_IID(IDXGIFactory2, 0x45);
HLY_INTERFACE_IID(IDXGIFactory3, 0x46);
HLY_INTERFACE_IID(IDXGIFactory4, 0x47);

extern "C" HLY_STANDIN_API HRESULT CreateDXGIFactory1(REFIID riid, void** factory);
