#include "tests/support/game/FakeScriptLookup.h"

#include <cstring>

#include "hly/platform.h"

namespace hly::test {

namespace script_lookup {

constexpr std::uint64_t kGameCommandTable = 0x8FBA4A0;
constexpr std::uint32_t kGameCommandCount = 370;
constexpr std::size_t kRecordSize = 80, kOpcode = 16;
// Where an earlier instance's slot for an already patched site lies (in reach of the code).
constexpr std::uint64_t kEarlierSlot = 0x9410000;

// The game's own lookups: recognisable answers, so a test can tell them from the plug-in's.
bool GAME_CALL GameIsParameterFormType(std::uint32_t, std::uint32_t) { return true; }
bool GAME_CALL GameIsParameterReferenceType(std::uint32_t, std::uint32_t) { return true; }
// Null for each opcode, so any command that a test gets back cannot have come from this function.
const void* GAME_CALL GameResolveCommandByOpcode(std::uint32_t) { return nullptr; }
std::uint32_t GAME_CALL GameGetCommandParameterCount(std::uint32_t) { return FakeScriptLookup::kGameParameterCount; }


void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Lowest byte first, as x86 stores displacements and immediates: 0x172 becomes 72 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The distance must fit a signed 32-bit value, or the cast loses its upper part. Both arguments
// are image offsets, so the image base cancels out.
std::int32_t Rel32(std::uint64_t from, std::uint64_t to) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from));
}

}  // namespace script_lookup

namespace sl = script_lookup;
using Kind = FakeScriptLookup::Kind;

const std::vector<FakeScriptLookup::Site>& FakeScriptLookup::Sites() {
  static const std::vector<Site> sites = {
      {0x69482DD, Kind::RipLoad},     {0x694B492, Kind::RipLoad},     {0x6967FEC, Kind::RipLoad},
      {0x6A0E0BB, Kind::RipLoad},     {0x6948B86, Kind::RipLoad},     {0x6948C42, Kind::RipLoad},
      {0x6948C4C, Kind::Raw32},       {0x6948B8D, Kind::RipLoad},     {0x69482CD, Kind::Immediate32},
      {0x694B481, Kind::Immediate32}, {0x6A0E0C3, Kind::Immediate32}, {0x6A02C3C, Kind::Immediate32},
      {0x6A02D6B, Kind::Immediate32},
  };
  return sites;
}

void FakeScriptLookup::Install(GameImageBuilder& image, Options options) {
  std::vector<std::uint8_t> console(kConsoleRecords * sl::kRecordSize, 0);
  for (std::size_t i = 0; i < kConsoleRecords; ++i) {
    // Opcodes run without gaps from 0x100 to 0x185 for the 134 records.
    const auto opcode = static_cast<std::uint32_t>(0x100 + i);
    std::memcpy(&console[i * sl::kRecordSize + sl::kOpcode], &opcode, sizeof opcode);
  }
  image.Table(kConsoleTable, console.data(), console.size());
  std::vector<std::uint8_t> types(kParameterTypeCount * 8, 0);
  for (std::uint32_t t = 0; t < kParameterTypeCount; ++t) {
    // Entries are 8 bytes, so the flags of type 4 are at byte 37.
    types[t * 8 + 5] = NamesAForm(t) ? 0x01 : 0x02;  // other bits of the byte must not count
  }
  image.Table(kParameterTypes, types.data(), types.size());

  image.Function(kIsParameterFormType, reinterpret_cast<const void*>(&sl::GameIsParameterFormType));
  image.Function(kIsParameterReferenceType, reinterpret_cast<const void*>(&sl::GameIsParameterReferenceType));
  image.Function(kResolveCommandByOpcode, reinterpret_cast<const void*>(&sl::GameResolveCommandByOpcode));
  image.Function(kGetCommandParameterCount, reinterpret_cast<const void*>(&sl::GameGetCommandParameterCount));

  const std::uint64_t base = image.Base();
  // The table's last record, number 369, starts 29520 bytes after its first.
  const std::uint64_t lastRecord = sl::kGameCommandTable + (sl::kGameCommandCount - 1) * sl::kRecordSize;
  // Per site: the value the game's code holds, in the table's order.
  const std::uint64_t loads[] = {sl::kGameCommandTable, sl::kGameCommandTable,     sl::kGameCommandTable, sl::kGameCommandTable,
                                 sl::kGameCommandTable + 8, sl::kGameCommandTable + 16, 0, lastRecord + 88};
  // Used in turn by the five Immediate32 sites, through a counter of their own: 369, 369, 370,
  // 4466 and 4466.
  const std::uint32_t immediates[] = {sl::kGameCommandCount - 1, sl::kGameCommandCount - 1, sl::kGameCommandCount,
                                      sl::kGameCommandCount + 0x1000, sl::kGameCommandCount + 0x1000};
  // Register fields vary so more than one ModRM form is exercised (rax, rcx, rdx, r8 via REX.R).
  const std::uint8_t modrm[] = {0x05, 0x0D, 0x15, 0x05, 0x05, 0x0D, 0, 0x05};
  // Indexed by site, like the loads and ModRM bytes. Entry 6 is a zero filler in all three because
  // that site is a Raw32.
  const std::uint8_t rex[] = {0x48, 0x48, 0x48, 0x4C, 0x48, 0x48, 0, 0x4C};
  std::size_t immediate = 0;
  for (std::size_t i = 0; i < Sites().size(); ++i) {
    const Site& site = Sites()[i];
    std::vector<std::uint8_t> code;
    switch (site.kind) {
      case Kind::RipLoad: {
        std::uint64_t target = loads[i];
        std::uint8_t prefix = rex[i];
        std::uint8_t op = 0x8D;  // lea reg, [rip+d]
        if (static_cast<int>(i) == options.alreadyPatched) {
          const std::uint64_t address = base + loads[i];
          // The slot holds an absolute address, since the mov loads its content. The result in the
          // register is the same as with the lea.
          image.Global<std::uint64_t>(sl::kEarlierSlot, address);
          target = sl::kEarlierSlot;
          op = 0x8B;  // mov reg, [rip+d]
        }
        // 0x40 clears the W bit, which makes the load 32 bits wide, and also the R bit.
        if (static_cast<int>(i) == options.narrowLoad) prefix = 0x40;
        code = {prefix, op, modrm[i]};
        // The displacement counts from the end of the 7-byte instruction. For the first site that
        // is 0x69482E4, and the table at 0x8FBA4A0 gives 0x26721BC.
        sl::AppendU32(code, static_cast<std::uint32_t>(sl::Rel32(site.offset + 7, target)));
        image.Code(site.offset, code);
        break;
      }
      case Kind::Immediate32: {
        // cmp ecx, imm32 / mov ecx, imm32 / cmp eax, imm32, whichever fits before the next site
        const std::uint32_t value = immediates[immediate++];
        // Only one opcode byte fits here: the load at 0x6A0E0BB ends at 0x6A0E0C2, and the value
        // starts at 0x6A0E0C3.
        if (site.offset == 0x6A0E0C3) {
          code = {0xB9};
        } else if (site.offset == 0x69482CD || site.offset == 0x694B481) {
          code = {0x81, 0xF9};
        } else {
          code = {0x3D};
        }
        // The site's offset is that of the value, so the opcode bytes go in front of it.
        const std::uint64_t start = site.offset - code.size();
        sl::AppendU32(code, value);
        image.Code(start, code);
        break;
      }
      case Kind::Raw32:
        // mov dword [rbp-16], imm32 right behind the +16 load
        code = {0xC7, 0x45, 0xF0};
        sl::AppendU32(code, 0x170);
        image.Code(site.offset - 3, code);
        break;
    }
  }
}

bool FakeScriptLookup::LoadsAddress(const GameImageBuilder& image, const Site& site) {
  // Meaningful for a RipLoad site only, where the offset is the instruction's start and byte 1 its
  // opcode.
  return image.At<std::uint8_t>(site.offset)[1] == 0x8D;
}

std::uint64_t FakeScriptLookup::Effective(const GameImageBuilder& image, const Site& site) {
  if (site.kind != Kind::RipLoad) {
    std::uint32_t value;
    std::memcpy(&value, image.At<std::uint8_t>(site.offset), sizeof value);
    return value;
  }
  const auto* code = image.At<std::uint8_t>(site.offset);
  std::int32_t displacement;
  std::memcpy(&displacement, code + 3, sizeof displacement);
  const std::uint64_t target = image.Base() + site.offset + 7 + static_cast<std::int64_t>(displacement);
  // A lea yields the target address itself. Any other opcode is taken as a mov, so the target must
  // be a readable 8-byte slot.
  if (code[1] == 0x8D) return target;
  std::uint64_t loaded;
  std::memcpy(&loaded, reinterpret_cast<const void*>(target), sizeof loaded);
  return loaded;
}

}  // namespace hly::test
