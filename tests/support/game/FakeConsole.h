// The older engine's console as the plug-in's commands use it: the script-command table (370
// records of 80 bytes), the console print function (printf-style, into a transcript), the argument
// extractor and the default parser, placed in a fake image at the documented offsets. The layouts
// are this file's own transcription; it never includes client headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/game/GameImageBuilder.h"

namespace hly::test {

// One typed console line's arguments, handed to a command as its script data: the extractor fills
// the command's locals from it by the parameter table's type ids (0 text, 1 integer).
struct ConsoleLine {
  struct Arg {
    std::string text;
    std::int32_t value = 0;
  };
  std::vector<Arg> args;
  bool reject = false;  // the extractor refuses the line

  static ConsoleLine Ints(std::vector<std::int32_t> values) {
    ConsoleLine line;
    for (std::int32_t v : values) line.args.push_back({{}, v});
    return line;
  }
  static ConsoleLine Text(std::string text) {
    ConsoleLine line;
    line.args.push_back({std::move(text), 0});
    return line;
  }
};

class FakeConsole {
 public:
  static constexpr std::uint64_t kCommandTable = 0x8FBA4A0;
  static constexpr std::uint64_t kConsolePrint = 0x656A7A0;
  static constexpr std::uint64_t kExtractArgs = 0x6630750;
  static constexpr std::uint64_t kDefaultParser = 0x694B810;
  static constexpr std::size_t kGameCommands = 370;
  static constexpr std::size_t kRecordSize = 80;

  // Places the functions, and the game's command table unless told not to; clears the transcript.
  static void Install(GameImageBuilder& image, bool withCommandTable = true);
  // Lines the console print function formatted since the last Clear.
  static std::vector<std::string> Printed();
  static void Clear();
  // Calls of the default parser (parameter counts).
  static std::vector<std::uint32_t> ParserCalls();

  // The record fields a test reads, by this file's offsets.
  static std::string Name(const void* record);
  static std::uint32_t Opcode(const void* record);
  static std::uint16_t ParameterCount(const void* record);
  // Runs a record's execute callback with a line, an optional calling reference and a result.
  static bool Execute(const void* record, const ConsoleLine& line, void* thisRef = nullptr, double* result = nullptr);
  static bool Parse(const void* record);
};

}  // namespace hly::test
