/*
 * Checks JSON text in both directions: how numbers become text, what the writer emits or refuses,
 * and what the parser accepts, rejects and hands back through typed accessors. Writer tests open,
 * fill and close containers in order and then compare the exact text; reader tests parse a string
 * and walk down from the root element. One reader test parses the writer's own output, which ties
 * the two halves together. Writers and documents are local to a test or a case, so no state
 * carries over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_number.hpp"
#include "server/core/json/json_writer.hpp"

using namespace Halyard;
using namespace Halyard::Core;

namespace {

// ---------------------------------------------------------------- numbers

std::string doubleText(double v) {
  char buf[kNumberTextCapacity];
  return std::string(buf, formatDouble(v, buf));
}

std::string singleText(float v) {
  char buf[kNumberTextCapacity];
  return std::string(buf, formatSingle(v, buf));
}

// The notation depends on the digits as well as the size. 1e15 needs one digit and becomes 1E+15,
// while 1234567890123456.0 is larger but needs all sixteen digits and stays plain. On the small
// side 0.0001 is still plain and 0.00001 turns into 1E-05.
TEST(JsonNumber, DoublesUseShortestRoundTripTextAndManagedNotation) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-60.0, "-60"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "1E-05"},
      {1.5e-7, "1.5E-07"},
      {1e14, "100000000000000"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E+15"},
      {1234567890123456.0, "1234567890123456"},
      {12345678901234567.0, "12345678901234568"},
      {1e16, "1E+16"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
      {5e-324, "5E-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doubleText(c.value), c.text) << c.text;
    // NaN is not equal even to itself, so non-finite values are compared as text only. The sign of
    // -0.0 is also proved by the text alone, because -0.0 == 0.0 holds.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(doubleText(c.value).c_str(), nullptr), c.value) << c.text;
    }
  }
}

// The exponent form starts earlier than for doubles: 1e7f gives 1E+07, while the double 1e14 is
// still written out in full.
TEST(JsonNumber, SinglesUseSinglePrecisionDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},          {1.5f, "1.5"},       {-2.75f, "-2.75"},      {3.4028235e38f, "3.4028235E+38"},
      {1e7f, "1E+07"},        {1234567.0f, "1234567"}, {16777216.0f, "16777216"}, {0.3f, "0.3"},
      {1e-5f, "1E-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(singleText(c.value), c.text) << c.text;
}

// ---------------------------------------------------------------- writer

TEST(JsonWriter, IndentedDocumentHasExactLayout) {
  JsonWriter w({.indented = true});
  w.writeStartObject();
  w.writeNumber("Version", 1);
  w.writeNumber("Format", 1);
  w.writeNumber("Layer", 2);
  w.writeString("SavedAtUtc", "2024-05-01T10:00:00Z");
  w.writeNull("AppVersion");
  w.writeString("DisplayName", "Tom's <Inn> & \"Tavern\"");
  w.writeNumber("EntityCount", 0);
  w.writeStartArray("types");
  // A container closed without content must stay on one line as [] or {}; the line break and
  // indent appear only when there is an item inside.
  w.writeEndArray();
  w.writeStartObject("empty");
  w.writeEndObject();
  w.writeStartArray("entities");
  w.writeStartObject();
  w.writeString("id", "00");
  w.writeStartArray("components");
  w.writeNumberValue(0.5f);
  w.writeBooleanValue(false);
  w.writeEndArray();
  w.writeEndObject();
  w.writeEndArray();
  w.writeEndObject();
  EXPECT_TRUE(w.isComplete());
  EXPECT_EQ(w.written(),
            "{\n"
            "  \"Version\": 1,\n"
            "  \"Format\": 1,\n"
            "  \"Layer\": 2,\n"
            "  \"SavedAtUtc\": \"2024-05-01T10:00:00Z\",\n"
            "  \"AppVersion\": null,\n"
            "  \"DisplayName\": \"Tom\\u0027s \\u003CInn\\u003E \\u0026 \\u0022Tavern\\u0022\",\n"
            "  \"EntityCount\": 0,\n"
            "  \"types\": [],\n"
            "  \"empty\": {},\n"
            "  \"entities\": [\n"
            "    {\n"
            "      \"id\": \"00\",\n"
            "      \"components\": [\n"
            "        0.5,\n"
            "        false\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, CompactDocumentHasNoWhitespace) {
  JsonWriter w;
  w.writeStartObject();
  w.writeString("Code", "Players.NotFound");
  w.writeStartArray("Items");
  w.writeNumberValue(-5);
  // This is 2^64 - 1. It exceeds the signed 64-bit range and a double would round it to 2^64, so
  // its last digits would be lost through either type.
  w.writeNumberValue(std::uint64_t{18446744073709551615u});
  w.writeNumberValue(2.5);
  w.writeNullValue();
  w.writeBooleanValue(true);
  w.writeEndArray();
  w.writeNull("reason");
  w.writeEndObject();
  EXPECT_EQ(w.written(), R"({"Code":"Players.NotFound","Items":[-5,18446744073709551615,2.5,null,true],"reason":null})");
}

// Relaxed escaping covers the quote, the backslash and control characters below 0x20, while 0x7F
// and valid UTF-8 pass through as raw bytes. The default policy also escapes the non-ASCII
// characters and marks such as < and &. Bad UTF-8 is replaced under both: the encoded surrogate
// gives three U+FFFD, one per byte, and a lone 0xC3 gives one.
TEST(JsonWriter, EscapingPolicies) {
  const struct {
    // A std::string and not a C string, because one input is a single zero byte that a C string
    // could not carry.
    std::string in;
    // Characters above U+FFFF come out as a surrogate pair here. For U+1F600, subtracting 0x10000
    // leaves 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten bits, 0x200, give DE00.
    const char* defaultOut;
    const char* relaxedOut;
  } cases[] = {
      {"plain /text 123", "\"plain /text 123\"", "\"plain /text 123\""},
      {"\" & ' + < > `", R"("\u0022 \u0026 \u0027 \u002B \u003C \u003E \u0060")", R"("\" & ' + < > `")"},
      {"a\\b", R"("a\\b")", R"("a\\b")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1F\x7F", 3), R"("\u0001\u001F\u007F")", "\"\\u0001\\u001F\x7F\""},
      {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
      {"Caf\xC3\xA9", R"("Caf\u00E9")", "\"Caf\xC3\xA9\""},
      {"\xE2\x82\xAC", R"("\u20AC")", "\"\xE2\x82\xAC\""},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 (a stray continuation byte, a truncated sequence, an encoded surrogate) becomes
      // U+FFFD rather than failing the whole document.
      {"a\x80z", R"("a\uFFFDz")", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", R"("\uFFFD")", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    JsonWriter d;
    d.writeStringValue(c.in);
    EXPECT_EQ(d.written(), c.defaultOut) << c.in;
    JsonWriter r({.escaping = JsonEscaping::Relaxed});
    r.writeStringValue(c.in);
    EXPECT_EQ(r.written(), c.relaxedOut) << c.in;
  }
  // Property names go through the same escaping as string values.
  JsonWriter names;
  names.writeStartObject();
  names.writeNull("<k>");
  names.writeEndObject();
  EXPECT_EQ(names.written(), R"({"\u003Ck\u003E":null})");
}

TEST(JsonWriter, RefusesMalformedStructure) {
  using Step = void (*)(JsonWriter&);
  // Lambdas without captures convert to the plain function pointer Step, so the table can hold
  // code. The setup step must leave the writer in a valid state, and the bad step is the one call
  // that has to be refused.
  const struct {
    const char* what;
    Step setup;
    Step bad;
  } cases[] = {
      {"value without name in object", [](JsonWriter& w) { w.writeStartObject(); },
       [](JsonWriter& w) { w.writeNumberValue(1); }},
      {"name outside object", [](JsonWriter& w) { w.writeStartArray(); },
       [](JsonWriter& w) { w.writePropertyName("a"); }},
      {"name at root", [](JsonWriter&) {}, [](JsonWriter& w) { w.writePropertyName("a"); }},
      {"two names", [](JsonWriter& w) { w.writeStartObject(); w.writePropertyName("a"); },
       [](JsonWriter& w) { w.writePropertyName("b"); }},
      {"end object after name", [](JsonWriter& w) { w.writeStartObject(); w.writePropertyName("a"); },
       [](JsonWriter& w) { w.writeEndObject(); }},
      {"mismatched end", [](JsonWriter& w) { w.writeStartObject(); }, [](JsonWriter& w) { w.writeEndArray(); }},
      {"end with nothing open", [](JsonWriter&) {}, [](JsonWriter& w) { w.writeEndObject(); }},
      {"second root value", [](JsonWriter& w) { w.writeNumberValue(1); },
       [](JsonWriter& w) { w.writeStringValue("x"); }},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    // Stays outside EXPECT_THROW, since an exception from the preparation would otherwise pass for
    // the expected refusal.
    c.setup(w);
    EXPECT_THROW(c.bad(w), InvalidOperationException) << c.what;
  }
}

TEST(JsonWriter, RefusesNonFiniteNumbersWithArgumentError) {
  JsonWriter w;
  w.writeStartArray();
  try {
    w.writeNumberValue(std::numeric_limits<float>::quiet_NaN());
    FAIL() << "NaN accepted";
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.paramName(), "value");
  }
  EXPECT_THROW(w.writeNumberValue(std::numeric_limits<double>::infinity()), ArgumentException);
  // Nothing of the refused values reached the output.
  w.writeEndArray();
  // The missing comma also shows that a refused value does not count as an element, and that the
  // writer can still be closed normally after two exceptions.
  EXPECT_EQ(w.written(), "[]");
}

TEST(JsonWriter, DepthLimitAndReuse) {
  JsonWriter w({.maxDepth = 2});
  w.writeStartArray();
  w.writeStartArray();
  // Two arrays are open and maxDepth is 2, so a third container is refused, and the refusal must
  // leave the depth at 2.
  EXPECT_THROW(w.writeStartObject(), InvalidOperationException);
  EXPECT_EQ(w.currentDepth(), 2u);

  // Drops the two open arrays; without it the string would become an element of the inner array
  // and not the root of a new document.
  w.reset();
  w.writeStringValue("again");
  // Taking the text must also clear the finished root. If it still counted, the number written
  // next would be refused as a second root value.
  EXPECT_EQ(w.take(), "\"again\"");
  EXPECT_EQ(w.written(), "");
  w.writeNumberValue(3);
  EXPECT_EQ(w.written(), "3");
}

// ---------------------------------------------------------------- reader

TEST(JsonReader, ReadsWhatTheWriterWrites) {
  JsonWriter w({.indented = true});
  w.writeStartObject();
  w.writeString("text", "Caf\xC3\xA9 \"<&>\" \xF0\x9F\x98\x80\n");
  w.writeNumber("f", 0.1f);
  w.writeNumber("d", 1.0 / 3.0);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int: negating that literal
  // would give a wider type and could select another overload.
  w.writeNumber("i", -2147483647 - 1);
  w.writeNumber("u", std::uint64_t{18446744073709551615u});
  w.writeEndObject();
  const auto doc = JsonDocument::parse(w.written());
  const auto root = doc.root();
  EXPECT_EQ(root.getProperty("text").getString(), "Caf\xC3\xA9 \"<&>\" \xF0\x9F\x98\x80\n");
  EXPECT_EQ(root.getProperty("f").getSingle(), 0.1f);
  EXPECT_EQ(root.getProperty("d").getDouble(), 1.0 / 3.0);
  EXPECT_EQ(root.getProperty("i").getInt32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(root.getProperty("u").getUInt64(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonReader, DoublesAreCorrectlyRounded) {
  // Values whose nearest double is easy to miss with a fast parser.
  const char* texts[] = {"2.2250738585072011e-308", "0.1", "9007199254740993", "1.00000000000000011102230246251565404236316680908203125",
                         "7.038531e-26", "1448997445238699"};
  for (const char* t : texts) {
    const auto doc = JsonDocument::parse(std::string("[") + t + "]");
    EXPECT_EQ(doc.root()[0].getDouble(), std::strtod(t, nullptr)) << t;
  }
}

TEST(JsonReader, KindsAndStructure) {
  const auto doc = JsonDocument::parse(R"({"a":[1,-2,3.5,"x",true,false,null,{},[]],"b":{"c":1},"a2":0})");
  const auto root = doc.root();
  EXPECT_TRUE(root.isObject());
  EXPECT_EQ(root.memberCount(), 3u);
  std::vector<std::string> names;
  for (auto m : root.members()) names.emplace_back(m.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a2"}));

  const auto a = root.getProperty("a");
  ASSERT_EQ(a.arrayLength(), 9u);
  const JsonValueKind kinds[] = {JsonValueKind::Number, JsonValueKind::Number, JsonValueKind::Number,
                                 JsonValueKind::String, JsonValueKind::True,   JsonValueKind::False,
                                 JsonValueKind::Null,   JsonValueKind::Object, JsonValueKind::Array};
  std::size_t i = 0;
  for (auto e : a.elements()) {
    EXPECT_EQ(e.kind(), kinds[i]) << i;
    // Only object members carry a name; array elements report an empty one.
    EXPECT_EQ(e.name(), "");
    ++i;
  }
  EXPECT_TRUE(a[0].isInteger());
  EXPECT_FALSE(a[2].isInteger());
  EXPECT_EQ(a[7].memberCount(), 0u);
  EXPECT_EQ(a[8].arrayLength(), 0u);
  EXPECT_THROW(a[9], IndexOutOfRangeException);
  EXPECT_EQ(root.getProperty("b").getProperty("c").getInt32(), 1);
}

// Two kinds of failure are kept apart. Asking for the wrong JSON type throws
// InvalidOperationException, while a number that the requested type cannot take throws
// FormatException. The messages quote the member name, so a bad setting can be found from the text
// alone.
TEST(JsonReader, TypedAccessorErrorsNameTheMember) {
  const auto doc = JsonDocument::parse(
      R"({"Port":"x","Big":70000,"Frac":1.5,"Exp":1e2,"Neg":-1,"Huge":1e39,"Over":18446744073709551616,"Null":null})");
  const auto root = doc.root();
  try {
    root.getProperty("Port").getInt32();
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(),
                 "The requested operation requires an element of type 'Number', but the target element 'Port' has type "
                 "'String'.");
  }
  try {
    // The largest UInt16 is 65535, so 70000 has the right JSON type but the wrong range.
    root.getProperty("Big").getUInt16();
    FAIL();
  } catch (const FormatException& e) {
    EXPECT_STREQ(e.what(), "The JSON value 'Big' (70000) does not fit in a UInt16.");
  }
  try {
    root.getProperty("Missing");
    FAIL();
  } catch (const KeyNotFoundException& e) {
    EXPECT_STREQ(e.what(), "The JSON object has no member 'Missing'.");
  }
  // Integers must be written as plain integers inside the type's range.
  EXPECT_THROW(root.getProperty("Frac").getInt64(), FormatException);
  // 1e2 equals 100, yet integer accessors go by the spelling and refuse an exponent; getDouble
  // accepts the same member.
  EXPECT_THROW(root.getProperty("Exp").getInt32(), FormatException);
  EXPECT_EQ(root.getProperty("Exp").getDouble(), 100.0);
  EXPECT_THROW(root.getProperty("Neg").getUInt32(), FormatException);
  EXPECT_EQ(root.getProperty("Neg").getInt16(), -1);
  EXPECT_THROW(root.getProperty("Over").getUInt64(), FormatException);
  EXPECT_EQ(root.getProperty("Big").getSingle(), 70000.0f);
  // 1e39 lies above the largest float, about 3.4e38, and must throw here and not turn into
  // infinity; as a double it is fine.
  EXPECT_THROW(root.getProperty("Huge").getSingle(), FormatException);
  EXPECT_EQ(root.getProperty("Huge").getDouble(), 1e39);
  EXPECT_THROW(root.getProperty("Null").getString(), InvalidOperationException);
  EXPECT_THROW(root.getProperty("Null").getBoolean(), InvalidOperationException);
  EXPECT_THROW(root.getProperty("Big").getProperty("x"), InvalidOperationException);
  EXPECT_THROW(root.arrayLength(), InvalidOperationException);
}

// Parsing accepts any magnitude, and the range is judged when a value is requested. Too large is
// an error, but too small rounds to zero: 1e-50 is a valid double and still becomes 0.0f as a
// float. The raw text stays readable even where getDouble throws.
TEST(JsonReader, OutOfRangeNumbers) {
  const auto doc = JsonDocument::parse(R"([1e400,-1e400,1e-400,1e-50])");
  EXPECT_THROW(doc.root()[0].getDouble(), FormatException);
  EXPECT_THROW(doc.root()[1].getDouble(), FormatException);
  EXPECT_EQ(doc.root()[2].getDouble(), 0.0);
  EXPECT_EQ(doc.root()[3].getSingle(), 0.0f);
  EXPECT_EQ(doc.root()[0].getRawNumber(), "1e400");
}

TEST(JsonReader, DuplicateNamesLastWinsAndCaseInsensitiveLookup) {
  const auto doc = JsonDocument::parse(R"({"code":1,"Code":2,"code":3,"isSuperuser":true})");
  const auto root = doc.root();
  EXPECT_EQ(root.getProperty("code").getInt32(), 3);
  EXPECT_EQ(root.tryGetPropertyIgnoreCase("Code")->getInt32(), 2);  // exact spelling first
  // No member is spelled CODE, so the match ignores case and the last candidate wins: 3, not the 2
  // stored under Code.
  EXPECT_EQ(root.tryGetPropertyIgnoreCase("CODE")->getInt32(), 3);
  EXPECT_TRUE(root.tryGetPropertyIgnoreCase("ISSUPERUSER")->getBoolean());
  EXPECT_FALSE(root.tryGetProperty("ISSUPERUSER").has_value());
}

// Lines and columns count from 1 and point at the character that cannot be accepted. In {"a":1,}
// that is the closing brace in column 8, and in [01] the 1 in column 3, because the 0 is already a
// complete number. When input runs out, the column is one past the end, as with [1 and column 3.
TEST(JsonReader, StrictSyntaxIsRefusedWithPosition) {
  const struct {
    std::string text;
    std::size_t line;
    std::size_t column;
  } cases[] = {
      {"", 1, 1},
      {"   ", 1, 4},
      {"{\"a\":1,}", 1, 8},
      {"[1,]", 1, 4},
      {"{\n  // comment\n  \"a\": 1\n}", 2, 3},
      {"/* c */ 1", 1, 1},
      {"{\"a\":1} x", 1, 9},
      {"[01]", 1, 3},
      {"{'a':1}", 1, 2},
      {"[NaN]", 1, 2},
      {"\"\x80\"", 1, 2},
      {"\"a\nb\"", 1, 3},
      {"{\"a\" 1}", 1, 6},
      {"[1", 1, 3},
      {"\"\\x\"", 1, 3},
  };
  for (const auto& c : cases) {
    try {
      JsonDocument::parse(c.text);
      // ADD_FAILURE records the problem and lets the loop go on, where FAIL would leave the test
      // and hide the remaining cases.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonException& e) {
      EXPECT_EQ(e.line(), c.line) << c.text << " -> " << e.what();
      EXPECT_EQ(e.column(), c.column) << c.text << " -> " << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("Invalid JSON at line ")) << e.what();
    }
  }
  // A parse failure is also a format error.
  EXPECT_THROW(JsonDocument::parse("nul"), FormatException);
}

TEST(JsonReader, TrailingCommasOnlyWhenAskedAndCommentsNever) {
  const JsonReaderOptions lenient{.allowTrailingCommas = true};
  const auto doc = JsonDocument::parse("{\"a\": [1, 2,], \"b\": {\"c\": true,},}", lenient);
  EXPECT_EQ(doc.root().getProperty("a").arrayLength(), 2u);
  EXPECT_TRUE(doc.root().getProperty("b").getProperty("c").getBoolean());
  EXPECT_THROW(JsonDocument::parse("[1,]"), JsonException);
  // The option forgives one comma after the last item, not a missing value between two commas.
  EXPECT_THROW(JsonDocument::parse("[1,,]", lenient), JsonException);
  // The comma before the comment is allowed by these options, so the comment itself is what gets
  // refused.
  EXPECT_THROW(JsonDocument::parse("{\"a\": 1, // c\n}", lenient), JsonException);
  EXPECT_THROW(JsonDocument::parse("/* c */ 1", lenient), JsonException);
}

TEST(JsonReader, DepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(JsonDocument::parse(nested(64)));
  EXPECT_THROW(JsonDocument::parse(nested(65)), JsonException);
  EXPECT_NO_THROW(JsonDocument::parse(nested(65), {.maxDepth = 65}));
  // The limit has to act while the parser descends, long before the 100000th bracket.
  EXPECT_THROW(JsonDocument::parse(nested(100000)), JsonException);
}

TEST(JsonReader, ByteOrderMarkAndEscapes) {
  // The leading three bytes are the UTF-8 byte order mark, which is skipped. Escapes in names are
  // decoded too, so the lookup below uses the real UTF-8 bytes.
  const auto doc = JsonDocument::parse("\xEF\xBB\xBF{\"k\\u00e9\":\"\\u0041\\n\\ud83d\\ude00\\u0000\"}");
  const auto v = doc.root().getProperty("k\xC3\xA9");
  // The length is given because the text ends in a zero byte: one byte for A, one for the newline,
  // four for the emoji and one for the zero make 7.
  EXPECT_EQ(v.getString(), std::string("A\n\xF0\x9F\x98\x80\0", 7));
  EXPECT_EQ(JsonDocument::parse("  true ").root().getBoolean(), true);
  EXPECT_EQ(JsonDocument::parse("-0").root().getInt32(), 0);
  // signbit is needed because -0.0 compares equal to 0.0; the integer accessor above simply yields
  // 0.
  EXPECT_TRUE(std::signbit(JsonDocument::parse("-0").root().getDouble()));
  EXPECT_TRUE(std::signbit(JsonDocument::parse("-0").root().getSingle()));
}

TEST(JsonReader, DocumentOutlivesMoves) {
  auto doc = JsonDocument::parse(R"({"name":"value"})");
  JsonDocument moved = std::move(doc);
  EXPECT_EQ(moved.root().getProperty("name").getString(), "value");
  // An element that belongs to no document reads as null.
  EXPECT_TRUE(JsonElement().isNull());
}

}  // namespace
