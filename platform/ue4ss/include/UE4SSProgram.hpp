// UE4SS stand-in: the loader's program object. Its memory is opaque; the client reads one byte of
// it by offset (3297), which a test sets through hly::standin::ue::SetProgramByte.
#pragma once

#include <cstdint>

#include "hly/platform.h"

namespace RC {

class HLY_STANDIN_API UE4SSProgram {
 public:
  static UE4SSProgram& get_program();

 private:
  UE4SSProgram() = default;
  alignas(16) std::uint8_t raw_[4096] = {};
  friend struct ProgramAccess;
};

}  // namespace RC
