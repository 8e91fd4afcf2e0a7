// The older engine's script-command lookup as the command-table hook sees it: the console-only
// table (134 records of 80 bytes, opcode 0x100 first), the parameter-type table, the four lookup
// functions, and the thirteen code sites that hold the game table's start, last record or size.
//
// The sites' instructions are SYNTHESIZED encodings: real bytes of the documented shapes (RIP-relative
// load, 32-bit immediate, raw value) around each documented offset, not copies of the game's code.
// The layouts are this file's own transcription; it never includes client headers.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/game/GameImageBuilder.h"

namespace hly::test {

class FakeScriptLookup {
 public:
  static constexpr std::uint64_t kConsoleTable = 0x8FC1890;
  static constexpr std::uint64_t kParameterTypes = 0x8FC42C0;
  static constexpr std::uint64_t kIsParameterFormType = 0x6A49650;
  static constexpr std::uint64_t kIsParameterReferenceType = 0x6A49600;
  static constexpr std::uint64_t kResolveCommandByOpcode = 0x6948CA0;
  static constexpr std::uint64_t kGetCommandParameterCount = 0x6A495E0;
  static constexpr std::size_t kConsoleRecords = 134;
  static constexpr std::size_t kParameterTypeCount = 64;
  // The game's own lookups answer these, so a test sees whose answer it got.
  static constexpr std::uint32_t kGameParameterCount = 0xBEEF;

  enum class Kind { RipLoad, Immediate32, Raw32 };
  struct Site {
    std::uint64_t offset;  // the instruction start for a load, the value's address otherwise
    Kind kind;
  };
  // The thirteen sites in the documented order.
  static const std::vector<Site>& Sites();

  struct Options {
    // The site (index into Sites()) left as an earlier instance's teardown would have failed to
    // restore it: already a load from a slot of its own, placed in the image.
    int alreadyPatched = -1;
    // The site whose load has a REX prefix without its W bit.
    int narrowLoad = -1;
  };
  // Needs the game's command table (FakeConsole) for the sites' original values.
  static void Install(GameImageBuilder& image, Options options);
  static void Install(GameImageBuilder& image) { Install(image, Options{}); }

  // Parameter types whose entry marks a form (bit 0 of byte 5).
  static bool NamesAForm(std::uint32_t type) { return type == 4 || type == 9 || type == 21; }

  // What a site makes the game use now: for a load the 64-bit value read from its target, for an
  // immediate or raw value the 32-bit value.
  static std::uint64_t Effective(const GameImageBuilder& image, const Site& site);
  // For a load, whether it still loads the address itself (lea) rather than from a slot (mov).
  static bool LoadsAddress(const GameImageBuilder& image, const Site& site);
};

}  // namespace hly::test
