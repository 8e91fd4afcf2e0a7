// The pixel formats the client names (values as published).
#pragma once

enum DXGI_FORMAT : unsigned int {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
};
