/*
 * Checks how key names, chords and timed sequences in text become key ids and down/up steps. The
 * three levels build on each other: a name becomes a KeyId, a chord is a list of such ids joined
 * by plus signs, and a sequence places chords on a time line in milliseconds. Most tests walk a
 * table of inputs and compare either the resulting steps or the exact text of the
 * std::invalid_argument thrown. Those texts quote the input and say how to correct it, so a change
 * of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/snippets/agent/KeyInput.h"

namespace {

using namespace Keel::GameAgent;

// The four fields are the device (1 for the mouse), the scan code, the extended flag and the mouse
// button. Left and right ctrl share code 0x1D and differ just in the third field.
const KeyId kCtrl{0, 0x1D, 0, 0};
const KeyId kS{0, 0x1F, 0, 0};
const KeyId kW{0, 0x11, 0, 0};
const KeyId kA{0, 0x1E, 0, 0};
const KeyId kB{0, 0x30, 0, 0};

// The last field of a step is 1 when the key goes down and 0 when it comes up.
InputStep Dn(std::int32_t at, KeyId key) { return {at, key, 1}; }
InputStep Up(std::int32_t at, KeyId key) { return {at, key, 0}; }

// Turns a throw into its message so that failures can be compared as strings. If nothing is
// thrown, the fixed text returned matches no expected message and the check fails. An exception of
// another type is not caught and fails the test by itself.
template <class F>
std::string FailureOf(F&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no failure)";
}

// The name is quoted as it was given, including spaces and line breaks. The list of keys is part
// of the message, so adding a key name to it means changing this text.
std::string UnknownKey(const std::string& name) {
  return "Unknown key \"" + name +
         "\". Keys are named for a US keyboard: a-z, 0-9, f1-f12, space, enter, esc, tab, backspace, shift, ctrl, "
         "alt, right_shift, right_ctrl, right_alt, caps_lock, up, down, left, right, insert, delete, home, end, "
         "page_up, page_down, numpad0-numpad9, numpad_plus, numpad_minus, numpad_multiply, numpad_divide, "
         "numpad_enter, numpad_period, the punctuation keys by their character (` - = [ ] ; ' \\ , . /), and "
         "mouse_left, mouse_right, mouse_middle.";
}

TEST(KeyInput, KeyTableNamesAndScanCodes) {
  struct Case {
    const char* name;
    KeyId key;
    // The one name KeyName gives back, which can differ from the name looked up: "Escape" is shown
    // as "esc" and "grave" as the character itself.
    const char* shownAs;
  };
  const Case cases[] = {
      {"q", {0, 0x10, 0, 0}, "q"},           {"P", {0, 0x19, 0, 0}, "p"},
      {"m", {0, 0x32, 0, 0}, "m"},           {"0", {0, 0x0B, 0, 0}, "0"},
      {"9", {0, 0x0A, 0, 0}, "9"},           {"F10", {0, 0x44, 0, 0}, "f10"},
      {"f11", {0, 0x57, 0, 0}, "f11"},       {"Escape", {0, 0x01, 0, 0}, "esc"},
      {"grave", {0, 0x29, 0, 0}, "`"},       {"right_ctrl", {0, 0x1D, 1, 0}, "right_ctrl"},
      {"numpad_enter", {0, 0x1C, 1, 0}, "numpad_enter"},
      {"numpad8", {0, 0x48, 0, 0}, "numpad8"},  // same code as up, told apart by the extended flag
      {"up", {0, 0x48, 1, 0}, "up"},         {"numpad_divide", {0, 0x35, 1, 0}, "numpad_divide"},
      {"/", {0, 0x35, 0, 0}, "/"},           {"\\", {0, 0x2B, 0, 0}, "\\"},
      {";", {0, 0x27, 0, 0}, ";"},           {"MOUSE_MIDDLE", {1, 0, 0, 2}, "mouse_middle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupKey(c.name), c.key);
    EXPECT_EQ(KeyName(c.key), c.shownAs);
  }
  // A code without a name is shown in hex with at least two digits, so 0x5 becomes 0x05. The
  // extended flag is not shown.
  EXPECT_EQ(KeyName(KeyId{0, 0x54, 0, 0}), "scan code 0x54");
  EXPECT_EQ(KeyName(KeyId{0, 0x5, 1, 0}), "scan code 0x05");
  // A plain lookup does not trim, whereas the chord parser accepts spaces around the plus sign.
  EXPECT_EQ(FailureOf([] { LookupKey(" a"); }), UnknownKey(" a"));
  EXPECT_EQ(ParseMouseButton("Right"), 1);
  EXPECT_EQ(ParseMouseButton("middle"), 2);
  EXPECT_EQ(FailureOf([] { ParseMouseButton("Back"); }), "Unknown mouse button \"Back\": left, right or middle.");
}

TEST(KeyInput, ChordsAndPresses) {
  EXPECT_EQ(ParseChord("CTRL + S"), (std::vector<KeyId>{kCtrl, kS}));
  // Keys go down in the order written and come up in reverse, so ctrl is held for as long as s is.
  EXPECT_EQ(PressChord("ctrl+s", 200), (std::vector<InputStep>{Dn(0, kCtrl), Dn(0, kS), Up(200, kS), Up(200, kCtrl)}));
  // A semicolon is an ordinary key in a chord, although it separates entries in a sequence.
  EXPECT_EQ(ParseChord(";+a"), (std::vector<KeyId>{LookupKey(";"), kA}));

  struct Case {
    const char* chord;
    std::int32_t ms;
    std::string message;
  };
  // An empty part is refused at the middle, at the end or as the whole chord. Duplicates are found
  // by key and not by spelling, so "esc+escape" fails and is reported under the shown name, esc.
  const Case failures[] = {
      {"ctrl++s", 100, "The chord \"ctrl++s\" has an empty key."},
      {"ctrl+", 100, "The chord \"ctrl+\" has an empty key."},
      {"", 100, "The chord \"\" has an empty key."},
      {"shift+shift", 100, "A key is in the chord \"shift+shift\" twice: shift."},
      {"esc+escape", 100, "A key is in the chord \"esc+escape\" twice: esc."},
      {"ctrl+nokey", 100, UnknownKey("nokey")},
      // The length is checked before the chord is looked at.
      {"nokey", 0, "A press lasts 1 to 30000 ms, not 0."},
      {"a", 30001, "A press lasts 1 to 30000 ms, not 30001."},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.chord);
    EXPECT_EQ(FailureOf([&] { PressChord(c.chord, c.ms); }), c.message);
  }
  // The upper limit is inclusive: 30000 ms passes and 30001 ms fails above.
  EXPECT_EQ(PressChord("a", 30000).back(), Up(30000, kA));
}

TEST(KeyInput, SequencesThatParse) {
  struct Case {
    const char* text;
    std::vector<InputStep> steps;
  };
  // An entry without an action is a 50 ms press, so w@100 ends at 150. Steps are merged by time:
  // "a:400@10; b@0" gives b down at 0, a down at 10, b up at 50 and a up at 410. At equal times
  // the written order stays, so b goes down before a comes up at 5. Empty entries are skipped.
  const Case cases[] = {
      {"w@100", {Dn(100, kW), Up(150, kW)}},
      {"w:down@30000; w:up@30000", {Dn(30000, kW), Up(30000, kW)}},
      {"w:down@0;;  ; w:up@300;", {Dn(0, kW), Up(300, kW)}},
      {"w:down@0; w:up@0", {Dn(0, kW), Up(0, kW)}},
      {"ctrl+s:100@0", {Dn(0, kCtrl), Dn(0, kS), Up(100, kS), Up(100, kCtrl)}},
      {"\tW : DOWN @ -0 ; w:Up@007", {Dn(0, kW), Up(7, kW)}},
      {"a:400@10; b@0", {Dn(0, kB), Dn(10, kA), Up(50, kB), Up(410, kA)}},
      {"a:down@0; b@5; a:up@5", {Dn(0, kA), Dn(5, kB), Up(5, kA), Up(55, kB)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSequence(c.text), c.steps);
  }
}

TEST(KeyInput, SequenceFailures) {
  // Shared endings of the messages for a bad time and a bad action.
  const std::string timeMessage = "the time after @ is milliseconds from 0, such as w@250.";
  const std::string actionMessage =
      "after the key comes down, up or a press length in ms, such as w:down@0, w:up@300 or w:400@0.";
  struct Case {
    std::string text;
    std::string message;
  };
  // The limit applies to the end of a press: 29951 + 50 = 30001 is one too many. For 2147483647
  // the message must show 2147483697, which does not fit a signed 32-bit integer, so the sum needs
  // a wider type. One more, 2147483648, is already refused as a time. In "w@0; w@20" the second
  // press starts while the first still holds w until 50.
  const Case cases[] = {
      {"w@29951", "Sequence entry \"w@29951\": it ends at 30001 ms; a sequence lasts at most 30000 ms."},
      {"w@2147483647", "Sequence entry \"w@2147483647\": it ends at 2147483697 ms; a sequence lasts at most 30000 ms."},
      {"w:up@30001", "Sequence entry \"w:up@30001\": it is at 30001 ms; a sequence lasts at most 30000 ms."},
      {"w:up@0; w:down@0", "Sequence entry \"w:up@0\": w comes up but is not down."},
      {"w@0; w@20", "Sequence entry \"w@20\": w is already down."},
      {"a:down@0; b:down@5", "Sequence entry \"a:down@0\": a goes down and never comes up; add a:up@<ms>."},
      {"ctrl+s:down@0", "Sequence entry \"ctrl+s:down@0\": ctrl goes down and never comes up; add ctrl:up@<ms>."},
      {" \t;; ", "The sequence is empty; it needs entries such as w:down@0; w:up@300."},
      {"", "The sequence is empty; it needs entries such as w:down@0; w:up@300."},
      {"w:down", "Sequence entry \"w:down\": every entry has a time, such as w:down@250."},
      {"w@+5", "Sequence entry \"w@+5\": " + timeMessage},
      {"w@5ms", "Sequence entry \"w@5ms\": " + timeMessage},
      {"w@1e3", "Sequence entry \"w@1e3\": " + timeMessage},
      {"w@-1", "Sequence entry \"w@-1\": " + timeMessage},
      {"w@", "Sequence entry \"w@\": " + timeMessage},
      {"w@1 0", "Sequence entry \"w@1 0\": " + timeMessage},
      {"w@2147483648", "Sequence entry \"w@2147483648\": " + timeMessage},
      {"w:-5@0", "Sequence entry \"w:-5@0\": " + actionMessage},
      {"w:2147483648@0", "Sequence entry \"w:2147483648@0\": " + actionMessage},
      {"w:hold@0", "Sequence entry \"w:hold@0\": " + actionMessage},
      {"w:0@0", "Sequence entry \"w:0@0\": a press lasts 1 to 30000 ms."},
      {"w:30001@0", "Sequence entry \"w:30001@0\": a press lasts 1 to 30000 ms."},
      {"esc+escape@0", "Sequence entry \"esc+escape@0\": A key is in the chord \"esc+escape\" twice: esc."},
      {":down@0", "Sequence entry \":down@0\": The chord \"\" has an empty key."},
      // A line break is not whitespace, so it stays in the key's name.
      {"w:down@0;\nw:up@300", "Sequence entry \"\nw:up@300\": " + UnknownKey("\nw")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A chord error inside a sequence keeps its own text and gets the entry put in front, as for
    // "esc+escape@0".
    EXPECT_EQ(FailureOf([&] { ParseSequence(c.text); }), c.message);
  }
}

}  // namespace
