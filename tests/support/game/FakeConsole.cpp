#include "tests/support/game/FakeConsole.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "hly/ms_printf.h"
#include "hly/platform.h"

namespace hly::test {

namespace {

// Record offsets (80 bytes): long name 0, short name 8, opcode 16, help 24, parameter count 34,
// parameters 40, execute 48, parse 56; parameter records of 16 bytes with the type id at 8.
constexpr std::size_t kName = 0, kShortName = 8, kOpcode = 16, kHelp = 24, kCount = 34, kParameters = 40,
                      kExecute = 48, kParse = 56, kParameterSize = 16, kTypeId = 8;

using ExecuteFn = bool(GAME_CALL*)(void*, void*, void*, void*, void*, void*, double*, std::uint32_t*);
using ParseFn = bool(GAME_CALL*)(std::uint32_t, void*, void*, void*);

std::mutex g_lock;
std::vector<std::string> g_printed;
std::vector<std::uint32_t> g_parsed;

template <class T>
T Read(const void* base, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, sizeof value);
  return value;
}

void GAME_CALL ConsolePrint(const char* format, ...) {
  GAME_VA_LIST args;
  GAME_VA_START(args, format);
  std::string line = hly::MsVFormat(format, args);
  GAME_VA_END(args);
  std::lock_guard g(g_lock);
  g_printed.push_back(std::move(line));
}

bool GAME_CALL ExtractArgs(void* parameters, void* scriptData, std::uint32_t*, void*, void*, void*, void* eventList,
                           ...) {
  const auto* line = static_cast<const ConsoleLine*>(scriptData);
  if (line == nullptr || line->reject) return false;
  GAME_VA_LIST out;
  GAME_VA_START(out, eventList);
  for (std::size_t i = 0; i < line->args.size(); ++i) {
    const auto type = Read<std::uint32_t>(parameters, i * kParameterSize + kTypeId);
    if (type == 0) {
      char* text = GAME_VA_ARG(out, char*);
      const std::size_t n = std::min<std::size_t>(line->args[i].text.size(), 511);
      std::memcpy(text, line->args[i].text.data(), n);
      text[n] = '\0';
    } else {
      *GAME_VA_ARG(out, std::int32_t*) = line->args[i].value;
    }
  }
  GAME_VA_END(out);
  return true;
}

bool GAME_CALL DefaultParser(std::uint32_t count, void*, void*, void*) {
  std::lock_guard g(g_lock);
  g_parsed.push_back(count);
  return true;
}

}  // namespace

void FakeConsole::Install(GameImageBuilder& image, bool withCommandTable) {
  Clear();
  image.Function(kConsolePrint, reinterpret_cast<const void*>(&ConsolePrint));
  image.Function(kExtractArgs, reinterpret_cast<const void*>(&ExtractArgs));
  image.Function(kDefaultParser, reinterpret_cast<const void*>(&DefaultParser));
  if (!withCommandTable) return;
  static std::deque<std::string> names;
  static const char empty[] = "";
  std::vector<std::uint8_t> table(kGameCommands * kRecordSize, 0);
  for (std::size_t i = 0; i < kGameCommands; ++i) {
    const char* name = names.emplace_back("GameCommand" + std::to_string(i)).c_str();
    const char* blank = empty;
    const auto opcode = static_cast<std::uint32_t>(0x1000 + i);
    std::uint8_t* record = table.data() + i * kRecordSize;
    std::memcpy(record + kName, &name, 8);
    std::memcpy(record + kShortName, &blank, 8);
    std::memcpy(record + kOpcode, &opcode, 4);
    std::memcpy(record + kHelp, &blank, 8);
  }
  image.Table(kCommandTable, table.data(), table.size());
}

std::vector<std::string> FakeConsole::Printed() {
  std::lock_guard g(g_lock);
  return g_printed;
}

void FakeConsole::Clear() {
  std::lock_guard g(g_lock);
  g_printed.clear();
  g_parsed.clear();
}

std::vector<std::uint32_t> FakeConsole::ParserCalls() {
  std::lock_guard g(g_lock);
  return g_parsed;
}

std::string FakeConsole::Name(const void* record) { return Read<const char*>(record, kName); }
std::uint32_t FakeConsole::Opcode(const void* record) { return Read<std::uint32_t>(record, kOpcode); }
std::uint16_t FakeConsole::ParameterCount(const void* record) { return Read<std::uint16_t>(record, kCount); }

bool FakeConsole::Execute(const void* record, const ConsoleLine& line, void* thisRef, double* result) {
  auto execute = Read<ExecuteFn>(record, kExecute);
  std::uint32_t opcodeOffset = 0;
  return execute(Read<void*>(record, kParameters), const_cast<ConsoleLine*>(&line), thisRef, nullptr, nullptr,
                 nullptr, result, &opcodeOffset);
}

bool FakeConsole::Parse(const void* record) {
  auto parse = Read<ParseFn>(record, kParse);
  return parse(ParameterCount(record), Read<void*>(record, kParameters), nullptr, nullptr);
}

}  // namespace hly::test
