// Snippets that create and change forms of the older engine to probe created potions, enchantments
// and enchanted items. Test builds only: they change the running game and undo nothing. All their
// engine work runs on the older engine's thread through the gate.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "client/controls/LocalPlayerForms.h"
#include "client/core/snippets/SnippetRegistry.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/snippets/agent/AgentTasks.h"
#include "hly/platform.h"
#include "hly/text.h"

namespace Keel::SnippetRuntime::FormProbes {
namespace {

namespace off = Game::Offsets;

constexpr std::uint8_t kTypeEnchantment = 0x0F;
constexpr std::uint8_t kTypePotion = 0x28;
// Ids from here up count as created during play, ids below as loaded: 0xFF000800 is created,
// 0x0001A2B4 is loaded.
constexpr std::uint32_t kFirstCreated = 0xFF000000;
constexpr char kPotionModel[] = "Clutter\\Potions\\PotionWeak01.nif";

using PrintFn = void(GAME_CALL*)(const char* format, ...);
using CreateFn = void*(GAME_CALL*)(std::uint8_t type);
using LookupFn = void*(GAME_CALL*)(std::uint32_t id);
using CastFn = void*(GAME_CALL*)(void* object, std::int32_t, void* source, void* target, std::int32_t);
using AssignFn = std::uint8_t(GAME_CALL*)(void* field, const char* text, std::uint64_t);

// Turns an offset from the game module's base into a callable address. Nothing checks that Fn
// matches the real signature and calling convention, and with a base of 0 the result is a bare
// offset, which is why jobs call RequireGame first.
template <class Fn>
Fn Engine(std::uint64_t offset) {
  return reinterpret_cast<Fn>(Core::g_GameBase + offset);
}
// Copies the bytes out instead of dereferencing a cast pointer, so neither alignment nor aliasing
// rules matter. The object must not be null, and T must have exactly the width of the engine's
// field.
template <class T>
T Read(const void* object, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof(T));
  return value;
}
// The type decides how many bytes are overwritten, so callers spell it out: Put<float> writes 4
// bytes, whereas a deduced double would write 8 and run into the next field.
template <class T>
void Put(void* object, std::size_t offset, const T& value) {
  std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof(T));
}
// Asks the engine's own RTTI for a part of a form. The source type is fixed to the form
// descriptor, so object must point at a form, not at a part. The result can lie at another address
// than the form, so offsets used on it count from the part. Null means the form has no such part.
void* Cast(void* object, std::uint64_t target) {
  if (object == nullptr) return nullptr;
  return Engine<CastFn>(off::GameDynamicCast)(object, 0, reinterpret_cast<void*>(Core::g_GameBase + off::FormTypeDescriptor),
                                              reinterpret_cast<void*>(Core::g_GameBase + target), 0);
}
std::uint32_t IdOf(const void* form) { return Read<std::uint32_t>(form, 0x10); }
std::uint8_t TypeOf(const void* form) { return Read<std::uint8_t>(form, 0x08); }
// The pointer still belongs to the engine's object, so copy the text if it must outlive a later
// write to that field. Null becomes an empty string so that the result can go straight to a %s.
const char* TextAt(const void* object, std::size_t offset) {
  const char* text = Read<const char*>(object, offset);
  return text != nullptr ? text : "";
}
void* NamePart(void* form) { return Cast(form, off::NameComponentDescriptor); }
std::string Shown(void* form) {
  void* part = NamePart(form);
  const char* text = part != nullptr ? Read<const char*>(part, 0x08) : nullptr;
  return text != nullptr ? text : "<none>";
}
// The name after resolution through the game's text lookup, in contrast to the raw text from
// Shown.
std::string Readable(void* form) {
  return Control::ResolveFormName(form, Control::GameTextLookup());
}
// Goes through the engine's string setter rather than Put, because the field holds a pointer:
// storing the address of our own literal there would leave an engine form pointing into this
// module's memory.
bool Assign(void* field, const char* text) { return Engine<AssignFn>(off::SetEngineString)(field, text, 0) != 0; }
// Reads the global afresh on each call. It can be null, so callers test it before walking the
// inventory.
void* Player() { return *reinterpret_cast<void**>(Core::g_GameBase + off::PlayerCharacter); }

// Every inventory entry of the player with a form and a positive count: (form, count). False
// without the inventory changes.
template <class Visit>
bool ForEachStack(void* player, Visit visit) {
  // Walks a linked list hanging off the player until a node with type byte 0x1A turns up; that
  // node's payload at 0x18 leads to the inventory changes.
  const void* node = Read<const void*>(player, 0x90);
  while (node != nullptr && Read<std::uint8_t>(node, 0x08) != 0x1A) node = Read<const void*>(node, 0x10);
  const void* changes = node != nullptr ? Read<const void*>(node, 0x18) : nullptr;
  if (changes == nullptr) return false;
  // The entries form a second list, with the entry at offset 0 of a link and the next link at
  // 0x08.
  for (const void* link = Read<const void*>(changes, 0); link != nullptr; link = Read<const void*>(link, 0x08)) {
    const void* entry = Read<const void*>(link, 0);
    if (entry == nullptr) continue;
    void* form = Read<void*>(entry, 0x10);
    const std::int32_t count = Read<std::int32_t>(entry, 0x08);
    // A visitor returns false to stop early. The function still returns true then, so a caller
    // that searches must keep its own record of whether it found something.
    if (form != nullptr && count > 0 && !visit(form, count)) break;
  }
  return true;
}

void Print(const char* prefix, const std::string& text) {
  // The text is passed as an argument to "%s", so a percent sign in a form's name is printed and
  // not taken as a format directive.
  Engine<PrintFn>(off::ConsolePrint)("%s", (std::string(prefix) + text).c_str());
}
template <class... A>
std::string Format(std::size_t capacity, const char* format, A... values) {
  // The capacity includes the terminating zero, so longer output is cut: 512 leaves room for 511
  // characters.
  std::vector<char> buffer(capacity);
  // Without values the format itself is treated as plain text, so a percent sign in it cannot make
  // snprintf look for arguments that were not passed.
  if constexpr (sizeof...(A) == 0) {
    std::snprintf(buffer.data(), capacity, "%s", format);
  } else {
    std::snprintf(buffer.data(), capacity, format, values...);
  }
  return buffer.data();
}

// --- alch_set, alch_selftest ---

std::int32_t SetFirstCreatedPotion(std::int32_t milliWeight) {
  // Changes the first created potion in inventory order, which need not be the one with the lowest
  // id. Returns -1 without a player, an inventory or such a potion.
  void* player = Player();
  if (player == nullptr) return -1;
  void* potion = nullptr;
  const bool inventory = ForEachStack(player, [&](void* form, std::int32_t) {
    if (TypeOf(form) != kTypePotion || IdOf(form) < kFirstCreated) return true;
    potion = form;
    return false;
  });
  if (!inventory || potion == nullptr) return -1;
  // The weight arrives in thousandths: 2500 becomes 2.5.
  const float weight = static_cast<float>(milliWeight) / 1000.0f;
  Put<float>(potion, 0x110, weight);
  if (void* part = NamePart(potion)) Assign(static_cast<std::uint8_t*>(part) + 0x08, "MP Test Potion");
  Assign(static_cast<std::uint8_t*>(potion) + 0xB0, kPotionModel);
  // Prints values read back from the form, not the ones requested, so the line shows what the
  // writes really left there.
  Print("", Format(512, "[alch_set] refid=%08X -> weight=%.3f name='%s' model='%s'", IdOf(potion),
                   static_cast<double>(Read<float>(potion, 0x110)), Shown(potion).c_str(), TextAt(potion, 0xB0)));
  // Created ids have the top bit set and come out negative: 0xFF000800 is returned as -16775168.
  // Callers must therefore compare with -1 to detect failure, not test for a negative number.
  return static_cast<std::int32_t>(IdOf(potion));
}

std::int32_t PotionSelfTest() {
  // Creates a potion, writes weight, name and model, then reads them back through the same
  // offsets. The result is 1 if all three match, 0 if one differs and -1 if no form was created.
  // The potion is not put into the inventory here.
  void* potion = Engine<CreateFn>(off::CreateFormInstance)(kTypePotion);
  if (potion == nullptr) {
    Print("", "[alch_selftest] CreateFormInstance(FormTypeAlchemyItem) returned null");
    return -1;
  }
  Print("", Format(512, "[alch_selftest] created refid=%08X initial weight=%.3f name='%s' model='%s'", IdOf(potion),
                   static_cast<double>(Read<float>(potion, 0x110)), Shown(potion).c_str(), TextAt(potion, 0xB0)));
  Put<float>(potion, 0x110, 2.5f);
  void* part = NamePart(potion);
  const int nameSet = part != nullptr && Assign(static_cast<std::uint8_t*>(part) + 0x08, "MP SelfTest Potion") ? 1 : 0;
  const int modelSet = Assign(static_cast<std::uint8_t*>(potion) + 0xB0, kPotionModel) ? 1 : 0;
  const float weight = Read<float>(potion, 0x110);
  const std::string name = Shown(potion);
  const std::string model = TextAt(potion, 0xB0);
  Print("", Format(512, "[alch_selftest] after write weight=%.3f name='%s' model='%s' (nameSet=%d modelSet=%d)",
                   static_cast<double>(weight), name.c_str(), model.c_str(), nameSet, modelSet));
  // 2.5 is exact in a float, so the tolerance merely avoids a direct floating-point comparison.
  const int weightOk = std::fabs(weight - 2.5f) < 0.001f ? 1 : 0;
  const int nameOk = name == "MP SelfTest Potion" ? 1 : 0;
  // Looks for the file name alone, so the check does not depend on how the folder part of the path
  // is stored.
  const int modelOk = model.find("PotionWeak01.nif") != std::string::npos ? 1 : 0;
  const int result = weightOk && nameOk && modelOk ? 1 : 0;
  Print("", Format(512, "[alch_selftest] RESULT=%d (weightOk=%d nameOk=%d modelOk=%d)", result, weightOk, nameOk, modelOk));
  return result;
}

// --- the report of ench_selftest, ench_items and item_data ---

struct SelfTestReport {
  // Silences Line but not Fail, which calls Append directly: a quiet form is still fully checked
  // and its failures still show.
  bool Quiet = false;
  // The id printed with each failure. Code that moves on to another form must set it before
  // calling Fail.
  std::uint32_t CurrentFormId = 0;
  std::string Text;
  std::int32_t FailureCount = 0;

  template <class... A>
  void Line(const char* format, A... values) {
    if (!Quiet) Append(Format(512, format, values...));
  }
  void Append(const std::string& text) {
    Engine<PrintFn>(off::ConsolePrint)("[ench_selftest] %s", text.c_str());
    Text += text;
    Text += '\n';
  }
  void Fail(const char* expectation) {
    // The counter rises on every failure, but text is written for the first 200 only. With 250
    // failures the report holds 200 of them and the summary still says 250.
    if (FailureCount++ < 200) Append(Format(256, "  FAIL [%08X]: %s", CurrentFormId, expectation));
  }
  std::string Finish() const {
    // The summary is known last, so the console shows it at the end, while the returned text puts
    // it in front for a caller that reads just the first line.
    const std::string summary =
        FailureCount == 0 ? std::string("RESULT PASS\n") : Format(64, "RESULT FAIL %d\n", FailureCount);
    Engine<PrintFn>(off::ConsolePrint)("[ench_selftest] %s", summary.c_str());
    return summary + Text;
  }
};

// Returns the number of effect items.
int DescribeEnchantment(SelfTestReport& report, void* enchantment) {
  // From here on failures carry the enchantment's id, even where the caller had set the id of the
  // item that bears it.
  report.CurrentFormId = IdOf(enchantment);
  const std::int32_t type = Read<std::int32_t>(enchantment, 0x90);
  const std::int32_t charge = Read<std::int32_t>(enchantment, 0x94);
  const std::int32_t cost = Read<std::int32_t>(enchantment, 0x98);
  const std::uint8_t flags = Read<std::uint8_t>(enchantment, 0x9C);
  // autoCalc is the inverse of the lowest flag bit: flags 0x01 prints autoCalc=0, flags 0x00
  // prints autoCalc=1.
  report.Line("ench %08X '%s' formType=0x%02X type=%d charge=%d cost=%d flags=0x%02X autoCalc=%d hostile=%d",
              IdOf(enchantment), Shown(enchantment).c_str(), TypeOf(enchantment), type, charge, cost, flags,
              1 - (flags & 1), Read<std::int32_t>(enchantment, 0x60));
  if (TypeOf(enchantment) != kTypeEnchantment) report.Fail("form type is 0x0F (Enchantment)");
  // The cast folds both bounds into one comparison: -1 becomes 0xFFFFFFFF and fails just as 4
  // does.
  if (static_cast<std::uint32_t>(type) > 3) report.Fail("ENIT type is Scroll/Staff/Weapon/Apparel");
  if (flags > 1) report.Fail("flags carry only NoAutoCalc");
  // The two origins follow opposite rules: a loaded enchantment must not have a negative charge or
  // cost, whereas a created one is expected to keep -1 in both.
  if (IdOf(enchantment) < kFirstCreated) {
    if (charge < 0) report.Fail("loaded enchantment has a non-negative charge");
    if (cost < 0) report.Fail("loaded enchantment has a non-negative cost");
  } else if (charge != -1 || cost != -1) {
    report.Fail("player-made enchantment keeps ctor charge/cost -1");
  }
  int number = 0;
  // The first node is embedded in the form, so the walk starts at its address instead of following
  // a pointer. An empty list is thus one node with a null item, which the loop skips, leaving the
  // number at 0.
  for (const void* node = static_cast<const std::uint8_t*>(enchantment) + 0x50; node != nullptr;
       node = Read<const void*>(node, 0x08)) {
    const void* item = Read<const void*>(node, 0);
    if (item == nullptr) continue;
    ++number;
    // The fifth byte stays zero and ends the string. Bytes outside 0x20 to 0x7E are shown as '?'
    // and make the check below fail.
    char code[5] = {};
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
      const auto c = Read<std::uint8_t>(item, 0x08 + i);
      const bool shown = c >= 0x20 && c <= 0x7E;
      printable = printable && shown;
      code[i] = shown ? static_cast<char>(c) : '?';
    }
    const std::int32_t magnitude = Read<std::int32_t>(item, 0x0C), area = Read<std::int32_t>(item, 0x10),
                       duration = Read<std::int32_t>(item, 0x14), range = Read<std::int32_t>(item, 0x18);
    report.Line("  effect %d: code=%s mag=%d area=%d dur=%d range=%d av=%d setting=%p", number, code, magnitude, area,
                duration, range, Read<std::int32_t>(item, 0x1C), Read<void*>(item, 0x28));
    if (!printable) report.Fail("effect code is a printable 4cc");
    if (static_cast<std::uint32_t>(range) > 2) report.Fail("effect range is Self/Touch/Target");
    if (magnitude < 0 || area < 0 || duration < 0) report.Fail("effect magnitude/area/duration are non-negative");
  }
  if (number == 0) report.Fail("enchantment has at least one effect");
  return number;
}

void DescribeItem(SelfTestReport& report, void* form) {
  // Each cast asks whether the form has that part, so the printed lines vary with the kind of item
  // and no kind needs naming here. Absent parts are passed over without a failure.
  if (void* p = Cast(form, off::ValuePartDescriptor)) report.Line("  value=%d", Read<std::int32_t>(p, 0x08));
  if (void* p = Cast(form, off::WeightPartDescriptor)) report.Line("  weight=%g", static_cast<double>(Read<float>(p, 0x08)));
  if (void* p = Cast(form, off::ScriptPartDescriptor)) {
    const void* script = Read<const void*>(p, 0x08);
    report.Line("  script=%08X", script != nullptr ? IdOf(script) : 0u);
  }
  if (void* p = Cast(form, off::HealthPartDescriptor)) report.Line("  health=%u", Read<std::uint32_t>(p, 0x08));
  if (void* p = Cast(form, off::AttackDamagePartDescriptor)) {
    report.Line("  damage=%u", static_cast<unsigned>(Read<std::uint16_t>(p, 0x08)));
  }
  if (void* p = Cast(form, off::WeaponDescriptor)) {
    report.Line("  weapon type=%u speed=%g reach=%g flags=0x%X", Read<std::uint32_t>(p, 0x118),
                static_cast<double>(Read<float>(p, 0x11C)), static_cast<double>(Read<float>(p, 0x120)),
                Read<std::uint32_t>(p, 0x124));
  }
  if (void* p = Cast(form, off::ArmorDescriptor)) {
    report.Line("  armorRating=%u", static_cast<unsigned>(Read<std::uint16_t>(p, 0x1C0)));
  }
  if (void* p = Cast(form, off::ModelPartDescriptor)) {
    report.Line("  model='%s' bound=%g", TextAt(p, 0x08), static_cast<double>(Read<float>(p, 0x18)));
  }
  if (void* p = Cast(form, off::IconPartDescriptor)) report.Line("  icon='%s'", TextAt(p, 0x08));
  if (void* p = Cast(form, off::BipedModelPartDescriptor)) {
    report.Line("  biped slots=0x%04X flags=0x%02X", static_cast<unsigned>(Read<std::uint16_t>(p, 0x08)),
                static_cast<unsigned>(Read<std::uint8_t>(p, 0x0A)));
    // Both lines read the same layout: the female model fields lie 0x30 after the male ones (0x18
    // and 0x48, 0x78 and 0xA8), the icon 0x18 after (0xD8 and 0xF0).
    report.Line("  %s biped='%s' (%g) ground='%s' (%g) icon='%s'", "male", TextAt(p, 0x18),
                static_cast<double>(Read<float>(p, 0x28)), TextAt(p, 0x78), static_cast<double>(Read<float>(p, 0x88)),
                TextAt(p, 0xD8));
    report.Line("  %s biped='%s' (%g) ground='%s' (%g) icon='%s'", "female", TextAt(p, 0x48),
                static_cast<double>(Read<float>(p, 0x58)), TextAt(p, 0xA8), static_cast<double>(Read<float>(p, 0xB8)),
                TextAt(p, 0xF0));
  }
}

// Hexadecimal pieces of a list split at commas and white space; reading stops at the first
// character that is not a hex digit (a piece without any reads as 0).
std::vector<std::uint32_t> HexPieces(const std::string& text) {
  // For example "1A2B, 0x3C zz" gives 0x1A2B, 0x3C and 0, as strtoul accepts a 0x prefix in base
  // 16.
  std::vector<std::uint32_t> ids;
  std::string piece;
  auto flush = [&] {
    // Neighbouring separators produce no entry, so ", ," and an empty text both give an empty
    // list.
    if (!piece.empty()) ids.push_back(static_cast<std::uint32_t>(std::strtoul(piece.c_str(), nullptr, 16)));
    piece.clear();
  };
  for (char c : text) {
    // isspace is undefined for negative values, which a plain char can hold for bytes above 0x7F;
    // hence the cast.
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  // The last piece has no separator after it and would be lost without this.
  flush();
  return ids;
}

std::string EnchantmentSelfTest(const std::string& argument) {
  // Runs three parts into one report: a newly created enchantment, the enchantments on the
  // player's items, then either a scan or a list of ids, depending on the argument. A failure in
  // one part does not stop the next.
  SelfTestReport report;
  void* fresh = Engine<CreateFn>(off::CreateFormInstance)(kTypeEnchantment);
  if (fresh == nullptr) {
    report.CurrentFormId = 0;
    report.Fail("CreateFormInstance(FormTypeEnchantment) returned a form");
  } else {
    // The new form is checked here and not by DescribeEnchantment, which would count its empty
    // effect list as a failure.
    report.CurrentFormId = IdOf(fresh);
    const std::int32_t type = Read<std::int32_t>(fresh, 0x90), charge = Read<std::int32_t>(fresh, 0x94),
                       cost = Read<std::int32_t>(fresh, 0x98);
    const std::uint8_t flags = Read<std::uint8_t>(fresh, 0x9C);
    void* head = Read<void*>(fresh, 0x50);
    report.Line("fresh %08X formType=0x%02X type=%d charge=%d cost=%d flags=0x%02X autoCalc=%d head=%p hostile=%d",
                IdOf(fresh), TypeOf(fresh), type, charge, cost, flags, 1 - (flags & 1), head,
                Read<std::int32_t>(fresh, 0x60));
    if (TypeOf(fresh) != kTypeEnchantment) report.Fail("fresh: form type is 0x0F");
    if (type != 2) report.Fail("fresh: ctor type is Weapon (2)");
    if (charge != -1) report.Fail("fresh: ctor charge is -1");
    if (cost != -1) report.Fail("fresh: ctor cost is -1");
    if (flags != 0) report.Fail("fresh: ctor flags 0 (auto-calc)");
    // Tests both fields of the embedded first node, the item and the link to the next one.
    if (head != nullptr || Read<void*>(fresh, 0x58) != nullptr) report.Fail("fresh: effect list is empty");
    if (Cast(fresh, off::EnchantmentItemDescriptor) != fresh) report.Fail("fresh: RTTI cast to EnchantmentItem");
  }

  if (void* player = Player(); player == nullptr) {
    report.Line("no player; inventory part skipped");
  } else {
    int count = 0;
    ForEachStack(player, [&](void* form, std::int32_t) {
      void* enchantable = Cast(form, off::EnchantableItemDescriptor);
      void* enchantment = enchantable != nullptr ? Read<void*>(enchantable, 0x08) : nullptr;
      if (enchantment == nullptr) return true;
      const std::uint16_t maxCharge = Read<std::uint16_t>(enchantable, 0x10);
      // The charge comparison is information, not a check. An enchantment with charge -1 reads
      // "differs" whatever the item holds, because maxCharge is unsigned.
      report.Line("item %08X formType=0x%02X maxCharge=%u (enchantment charge %s) ->", IdOf(form), TypeOf(form),
                  static_cast<unsigned>(maxCharge),
                  Read<std::int32_t>(enchantment, 0x94) == static_cast<std::int32_t>(maxCharge) ? "equal" : "differs");
      DescribeEnchantment(report, enchantment);
      ++count;
      const std::int32_t type = Read<std::int32_t>(enchantment, 0x90);
      // Matches the item's form type with the enchantment type, where 0 is scroll, 1 staff, 2
      // weapon and 3 apparel. Weapons may carry either of two types and must also have a charge.
      switch (TypeOf(form)) {
        case 0x14:
        case 0x16:
          if (type != 3) report.Fail("apparel item carries an Apparel enchantment");
          break;
        case 0x15:
          if (type != 0) report.Fail("book (scroll) carries a Scroll enchantment");
          break;
        case 0x21:
          if (type != 1 && type != 2) report.Fail("weapon item carries a Weapon/Staff enchantment");
          if (maxCharge == 0) report.Fail("enchanted weapon has a max charge");
          break;
        default:
          report.Line("  note: unexpected enchantable item type 0x%02X", TypeOf(form));
      }
      return true;
    });
    report.Line("inventory enchantments: %d", count);
  }

  // "scan:2000" checks ids 1 to 0x1FFF, the limit being hexadecimal and exclusive. Other arguments
  // are read as a list of ids, and an empty one adds nothing.
  if (argument.size() >= 5 && argument.rfind("scan:", 0) == 0) {
    const auto limit = static_cast<std::uint32_t>(std::strtoul(argument.c_str() + 5, nullptr, 16));
    int byType[4] = {}, total = 0, dynamic = 0, noAutoCalc = 0, effects = 0;
    // The whole loop runs inside one engine-thread job, so that thread does nothing else until the
    // limit is reached.
    for (std::uint32_t id = 1; id < limit; ++id) {
      void* form = Engine<LookupFn>(off::LookupFormById)(id);
      if (form == nullptr || TypeOf(form) != kTypeEnchantment) continue;
      const std::int32_t type = Read<std::int32_t>(form, 0x90);
      // Prints the first two enchantments of each type and checks the rest quietly. The range
      // tests must come first, since they keep type a valid index into byType.
      report.Quiet = type < 0 || type > 3 || byType[type] >= 2;
      effects += DescribeEnchantment(report, form);
      report.Quiet = false;
      // An enchantment with a type outside 0 to 3 counts in the total but in no column, so the
      // four columns can add up to less.
      if (type >= 0 && type <= 3) ++byType[type];
      ++total;
      if (id >= kFirstCreated) ++dynamic;
      if ((Read<std::uint8_t>(form, 0x9C) & 1) != 0) ++noAutoCalc;
    }
    report.Line("scan below %08X: %d enchantments (scroll=%d staff=%d weapon=%d apparel=%d) noAutoCalc=%d dynamic=%d "
                "effects=%d",
                limit, total, byType[0], byType[1], byType[2], byType[3], noAutoCalc, dynamic, effects);
    if (total == 0) report.Fail("scan found enchantments");
  } else {
    for (std::uint32_t id : HexPieces(argument)) {
      void* form = Engine<LookupFn>(off::LookupFormById)(id);
      if (form == nullptr) {
        report.Fail("listed id resolves to a form");
        report.Line("  (id %08X)", id);
      } else if (TypeOf(form) == kTypeEnchantment) {
        DescribeEnchantment(report, form);
      } else {
        report.Fail("listed id is an enchantment");
        report.Line("  (id %08X has formType 0x%02X)", id, TypeOf(form));
      }
    }
  }
  return report.Finish();
}

std::string CreatedEnchantedItems() {
  SelfTestReport report;
  int count = 0;
  if (void* player = Player(); player == nullptr) {
    report.Line("no player");
  } else {
    ForEachStack(player, [&](void* form, std::int32_t stack) {
      void* enchantable = Cast(form, off::EnchantableItemDescriptor);
      void* enchantment = enchantable != nullptr ? Read<void*>(enchantable, 0x08) : nullptr;
      // The test is on the item's id, so a created item counts even if its enchantment is a loaded
      // one.
      if (enchantment == nullptr || IdOf(form) < kFirstCreated) return true;
      report.CurrentFormId = IdOf(form);
      report.Line("dynamic item %08X formType=0x%02X count=%d maxCharge=%u name='%s' raw='%s'", IdOf(form), TypeOf(form),
                  stack, static_cast<unsigned>(Read<std::uint16_t>(enchantable, 0x10)), Readable(form).c_str(),
                  Shown(form).c_str());
      DescribeItem(report, form);
      DescribeEnchantment(report, enchantment);
      ++count;
      return true;
    });
  }
  report.Line("dynamic enchanted items: %d", count);
  return report.Finish();
}

std::string DescribeListedItems(const std::string& list) {
  SelfTestReport report;
  for (std::uint32_t id : HexPieces(list)) {
    // Set before the lookup so that a failure names the id asked for, there being no form to read
    // it from.
    report.CurrentFormId = id;
    void* form = Engine<LookupFn>(off::LookupFormById)(id);
    if (form == nullptr) {
      report.Fail("listed id resolves to a form");
      continue;
    }
    report.Line("item %08X formType=0x%02X name='%s'", id, TypeOf(form), Readable(form).c_str());
    DescribeItem(report, form);
  }
  return report.Finish();
}

// Without the game module every address above is meaningless: refuse instead of calling it.
void RequireGame() {
  if (Core::g_GameBase == 0) throw std::runtime_error("The game module is not loaded.");
}

// Each waits tick by tick for its engine-thread job; a failure there is raised again here.
SnippetTask<std::int32_t> Probe(std::function<std::int32_t()> work, std::stop_token stop) {
  // The job runs later on another thread, so it takes ownership of the work. The stop token goes
  // to the wait alone; the queued work is not told about a stop.
  const auto job = GameAgent::OnKsr([work = std::move(work)] {
    RequireGame();
    return work();
  });
  while (!job->Done.load()) co_await NextTick(stop);
  // Take is called after Done is set, and this is where an exception from the job, RequireGame's
  // included, comes out.
  co_return job->Take();
}

SnippetTask<std::int32_t> AlchSet(std::int32_t milliWeight, std::stop_token stop) {
  // Captured by value because this function returns its task before the job has necessarily run; a
  // reference to the parameter would dangle.
  return Probe([milliWeight] { return SetFirstCreatedPotion(milliWeight); }, stop);
}
SnippetTask<std::int32_t> AlchSelfTest(std::stop_token stop) { return Probe(&PotionSelfTest, stop); }

// The report as wide text: the summary line first, then the lines.
SnippetTask<hly::WString> Report(std::function<std::string()> build, std::stop_token stop) {
  const auto job = GameAgent::OnKsr([build = std::move(build)] {
    RequireGame();
    return build();
  });
  while (!job->Done.load()) co_await NextTick(stop);
  // The report is built as narrow text on the engine's thread and widened here, once the job is
  // done.
  co_return hly::Utf8ToUtf16(job->Take());
}
SnippetTask<hly::WString> EnchSelfTest(hly::WString argument, std::stop_token stop) {
  // The argument is converted before the job is queued, so the lambda owns a narrow copy that does
  // not depend on the parameter's lifetime.
  return Report([text = hly::U8(argument)] { return EnchantmentSelfTest(text); }, stop);
}
SnippetTask<hly::WString> EnchItems(std::stop_token stop) { return Report(&CreatedEnchantedItems, stop); }
SnippetTask<hly::WString> ItemData(hly::WString list, std::stop_token stop) {
  return Report([text = hly::U8(list)] { return DescribeListedItems(text); }, stop);
}

// Namespace-scope objects whose constructors run during static initialisation, so no other code
// here has to call them. The string is the name the snippet is registered under.
const SnippetRegistration alchSetRegistration("alch_set", &AlchSet);
const SnippetRegistration alchSelfTestRegistration("alch_selftest", &AlchSelfTest);
const SnippetRegistration enchSelfTestRegistration("ench_selftest", &EnchSelfTest);
const SnippetRegistration enchItemsRegistration("ench_items", &EnchItems);
const SnippetRegistration itemDataRegistration("item_data", &ItemData);

}  // namespace
}  // namespace Keel::SnippetRuntime::FormProbes
