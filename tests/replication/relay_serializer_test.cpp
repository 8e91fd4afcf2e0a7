/*
 * Checks the binary encoding of single values in both directions, and how types get their codes.
 * An encoded value is a two-byte little-endian length, a one-byte type code and a payload; the
 * length counts the code and the payload but not itself. Registrations run inside the serializer's
 * constructor, so a type must be registered there before its values can be written or read. The
 * fixture supplies a serializer with the default types, while the registration tests at the end
 * build their own.
 */
#include "server/replication/relay_serializer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/float_encoding.hpp"
#include "server/replication/network_id.hpp"

namespace Halyard::Relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RelaySerializerTest : public ::testing::Test {
 protected:
  // Declared before the serializer, whose initializer takes its address: members are built in
  // declaration order, and the serializer's constructor already calls Register.
  DefaultRelaySerializerRegistration defaults;
  RelaySerializer serializer{&defaults};

  Bytes write(const RelayObject& value) {
    Core::ByteWriter w;
    serializer.SerializeObject(w, value);
    return Bytes(w.bytes().begin(), w.bytes().end());
  }
  // Also checks that the whole input was consumed, so a decoder that stops early fails the tests
  // that read through here.
  RelayObject read(const Bytes& bytes) {
    Core::ByteReader r(bytes);
    RelayObject out = serializer.DeserializeObject(r);
    EXPECT_TRUE(r.atEnd());
    return out;
  }
};

enum class Colour : std::int32_t { Red = 7 };
enum class Wide : std::uint32_t { One = 1 };

// Codes count down from 255 in registration order: int32 is the sixth type, so 255 - 5 = 250.
// Inserting a default type before others would change the bytes of all that follow it.
TEST_F(RelaySerializerTest, DefaultCodesFollowRegistrationOrder) {
  EXPECT_EQ(serializer.codeOf(typeid(RelayMap)), 255);
  EXPECT_EQ(serializer.codeOf(typeid(PlayerId)), 254);
  EXPECT_EQ(serializer.codeOf(typeid(std::int32_t)), 250);
  EXPECT_EQ(serializer.codeOf(typeid(std::string)), 246);
  EXPECT_EQ(serializer.codeOf(typeid(Vector3)), 242);
  EXPECT_EQ(serializer.codeOf(typeid(std::vector<bool>)), 239);
  EXPECT_EQ(serializer.codeOf(typeid(std::vector<std::string>)), 231);
}

TEST_F(RelaySerializerTest, WorkedExamplesByteForByte) {
  struct Case {
    const char* name;
    RelayObject value;
    Bytes bytes;
  };
  // Int32 has length 1 + 4 = 5; null is length 0 with no code. A string's two-byte prefix is its
  // byte count plus one, so "ab" has 3 and the empty string 0. Arrays carry the plain element
  // count. PlayerId 300 goes out seven bits at a time, low bits first: 0xAC is 44 plus the
  // continue bit, and 0x02 adds 2 * 128.
  const Case cases[] = {
      {"null", RelayObject(), {0x00, 0x00}},
      {"int32 5", std::int32_t{5}, {0x05, 0x00, 0xFA, 0x05, 0x00, 0x00, 0x00}},
      {"enum over int32", Colour::Red, {0x05, 0x00, 0xFA, 0x07, 0x00, 0x00, 0x00}},
      {"true", true, {0x02, 0x00, 0xF5, 0x01}},
      {"false", false, {0x02, 0x00, 0xF5, 0x00}},
      {"empty string", std::string(), {0x03, 0x00, 0xF6, 0x00, 0x00}},
      {"string", "ab", {0x05, 0x00, 0xF6, 0x03, 0x00, 0x61, 0x62}},
      {"empty byte array", std::vector<std::uint8_t>{}, {0x03, 0x00, 0xF4, 0x00, 0x00}},
      {"byte", std::uint8_t{9}, {0x02, 0x00, 0xFD, 0x09}},
      {"int16", std::int16_t{-2}, {0x03, 0x00, 0xFC, 0xFE, 0xFF}},
      {"uint16", std::uint16_t{0x1234}, {0x03, 0x00, 0xFB, 0x34, 0x12}},
      {"int64", std::int64_t{-1}, {0x09, 0x00, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float", 1.0f, {0x05, 0x00, 0xF8, 0x00, 0x00, 0x80, 0x3F}},
      {"double", 2.0, {0x09, 0x00, 0xF7, 0, 0, 0, 0, 0, 0, 0, 0x40}},
      {"player id", PlayerId(300), {0x03, 0x00, 0xFE, 0xAC, 0x02}},
      {"vector2", Vector2{1.0f, 0}, {0x09, 0x00, 0xF1, 0, 0, 0x80, 0x3F, 0, 0, 0, 0}},
      {"int array", std::vector<std::int32_t>{1, -1},
       {0x0B, 0x00, 0xF3, 0x02, 0x00, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bool array", std::vector<bool>{true, false}, {0x05, 0x00, 0xEF, 0x02, 0x00, 0x01, 0x00}},
      {"string array", std::vector<std::string>{"a", ""}, {0x08, 0x00, 0xE7, 0x02, 0x00, 0x02, 0x00, 0x61, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.bytes) << c.name;
    const RelayObject back = read(c.bytes);
    // For the enumeration this shows that the RelayObject holds a plain int32 even before it is
    // written.
    EXPECT_EQ(back.type(), c.value.type()) << c.name;
    if (!c.value.is<std::vector<std::int32_t>>() && !c.value.is<std::vector<bool>>() &&
        !c.value.is<std::vector<std::string>>() && !c.value.is<std::vector<std::uint8_t>>()) {
      EXPECT_EQ(back, c.value) << c.name;
    }
  }
  // An enumeration reads back as its plain integer.
  EXPECT_EQ(read({0x05, 0x00, 0xFA, 0x07, 0x00, 0x00, 0x00}).get<std::int32_t>(), 7);
  EXPECT_EQ(read({0x08, 0x00, 0xE7, 0x02, 0x00, 0x02, 0x00, 0x61, 0x00, 0x00}).get<std::vector<std::string>>(),
            (std::vector<std::string>{"a", ""}));
}

// The outer length 16 is 1 for the code, 2 for the entry count, 6 for the key and 7 for the value.
// Keys and values are complete encodings with their own length and code, so one map can mix types.
TEST_F(RelaySerializerTest, MapExample) {
  RelayMap map;
  map.Add("a", std::int32_t{1});
  const Bytes expected{0x10, 0x00, 0xFF, 0x01, 0x00,                    // length 16, map, one entry
                       0x04, 0x00, 0xF6, 0x02, 0x00, 0x61,              // "a"
                       0x05, 0x00, 0xFA, 0x01, 0x00, 0x00, 0x00};       // 1
  EXPECT_EQ(write(map), expected);
  const RelayObject back = read(expected);
  const RelayMap& m = back.get<RelayMap>();
  ASSERT_EQ(m.size(), 1u);
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(m.find("a")->get<std::int32_t>(), 1);
  EXPECT_EQ(m.find(std::int16_t{1}), nullptr);
}

TEST_F(RelaySerializerTest, NestedMapsRoundTripInInsertionOrder) {
  RelayMap inner;
  inner.Add(PlayerId(2), Vector3{1, 2, 3});
  // Null is allowed as a value but not as a key, so a successful lookup can point at a null
  // RelayObject.
  inner.Add(2.5, RelayObject());
  RelayMap outer;
  outer.Add("z", inner);
  outer.Add(std::int64_t{5}, std::vector<double>{1.5});
  outer.Add(std::uint16_t{5}, "five");  // same number, other type: another key
  const Bytes bytes = write(outer);
  const RelayObject back = read(bytes);
  const RelayMap& m = back.get<RelayMap>();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.begin()->first.get<std::string>(), "z");
  const RelayMap& in = m.find("z")->get<RelayMap>();
  EXPECT_EQ(in.find(PlayerId(2))->get<Vector3>(), (Vector3{1, 2, 3}));
  EXPECT_TRUE(in.find(2.5)->isNull());
  EXPECT_EQ(m.find(std::int64_t{5})->get<std::vector<double>>(), std::vector<double>{1.5});
  EXPECT_EQ(m.find(std::uint16_t{5})->get<std::string>(), "five");
  // Gives identical bytes only if the entry order and the exact key and value types survived
  // decoding.
  EXPECT_EQ(write(back), bytes);
}

// The type code decides how much is read: 0xFD takes one byte although the length claims 0x63 =
// 99.
TEST_F(RelaySerializerTest, ReadingIsLenient) {
  EXPECT_FALSE(read({0x02, 0x00, 0xF5, 0x02}).get<bool>());  // only 1 is true
  EXPECT_TRUE(read({0x00, 0x00}).isNull());
  // The length is not used to bound the payload.
  EXPECT_EQ(read({0x63, 0x00, 0xFD, 0x09}).get<std::uint8_t>(), 9);
}

// A refused value must leave no partial output behind. Maps are the hard case, since an entry such
// as "ok" can be encoded before a later one fails.
TEST_F(RelaySerializerTest, RefusedValuesLeaveTheWriterUntouched) {
  struct Unregistered {};
  RelayMap bad;
  bad.Add("ok", std::int32_t{1});
  bad.Add("bad", std::int8_t{1});
  RelayMap tooLong;
  // Each array takes 8000 * 8 = 64000 bytes and would fit alone; together they exceed the 65535
  // that the two-byte length can hold.
  tooLong.Add("a", std::vector<std::uint64_t>(8000));
  tooLong.Add("b", std::vector<std::uint64_t>(8000));  // 128 KB in one object
  const struct {
    const char* name;
    RelayObject value;
  } cases[] = {
      {"int8", std::int8_t{1}},
      {"int8 array", std::vector<std::int8_t>{1}},
      {"list", Unregistered{}},
      {"enum over uint32", Wide::One},
      {"array over 65535", std::vector<std::uint8_t>(65536)},
      {"bool array over 65535", std::vector<bool>(65536)},
      {"string array over 65535", std::vector<std::string>(65536)},
      {"unregistered inside a map", bad},
      {"object over 65535 bytes", tooLong},
  };
  for (const auto& c : cases) {
    Core::ByteWriter w;
    w.put<std::uint8_t>(0xAA);  // an earlier part of the packet stays
    EXPECT_THROW(serializer.SerializeObject(w, c.value), ArgumentException) << c.name;
    EXPECT_EQ(w.size(), 1u) << c.name;
  }
  Core::ByteWriter w;
  // The loop already requires a throw for int8, so this only pins the message. The writer stays
  // empty, which the size check below relies on.
  try {
    serializer.SerializeObject(w, std::int8_t{1});
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.message(), "Type signed char is not registered");
  }
  // A 65535-element array and an object of exactly 65535 bytes still fit.
  EXPECT_NO_THROW(serializer.SerializeObject(w, std::vector<std::uint8_t>(65532)));
  // 1 code byte + 2 count bytes + 65532 elements = 65535, the largest possible length; the
  // length's own 2 bytes make 65537.
  EXPECT_EQ(w.size(), 65537u);
  EXPECT_EQ(w.data()[0], 0xFF);
  EXPECT_EQ(w.data()[1], 0xFF);
}

// The prefix stores the byte count plus one, so 65535 characters need the value 65536, which two
// bytes cannot hold.
TEST_F(RelaySerializerTest, OverlongStringsOverflow) {
  Core::ByteWriter w;
  EXPECT_THROW(serializer.SerializeObject(w, std::string(65535, 'x')), OverflowException);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_THROW(serializer.SerializeObject(w, std::vector<std::string>{std::string(70000, 'x')}), OverflowException);
  EXPECT_EQ(w.size(), 0u);
}

TEST_F(RelaySerializerTest, MalformedInput) {
  // Truncated input and counts larger than the data end in InvalidDataException. The player id FF
  // FF 04 decodes to 127 + 127 * 128 + 4 * 16384 = 81919, past the 16-bit range.
  const struct {
    const char* name;
    Bytes bytes;
  } invalid[] = {
      {"empty", {}},
      {"half a length", {0x05}},
      {"no code", {0x05, 0x00}},
      {"short payload", {0x05, 0x00, 0xFA, 0x01}},
      {"short array", {0x05, 0x00, 0xF3, 0xFF, 0xFF, 0x01}},
      {"short bool array", {0x05, 0x00, 0xEF, 0x03, 0x00, 0x01}},
      {"string array count beyond input", {0x05, 0x00, 0xE7, 0xFF, 0xFF}},
      {"bad player id", {0x05, 0x00, 0xFE, 0xFF, 0xFF, 0x04}},
      {"map count beyond input", {0x05, 0x00, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : invalid) {
    Core::ByteReader r(c.bytes);
    EXPECT_THROW(serializer.DeserializeObject(r), InvalidDataException) << c.name;
  }
  // An unregistered code raises ArgumentException, not InvalidDataException, so a caller decoding
  // foreign bytes has to expect both.
  const Bytes unknownCode{0x01, 0x00, 0x10};
  Core::ByteReader unknown(unknownCode);
  try {
    serializer.DeserializeObject(unknown);
    ADD_FAILURE();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.message(), "Type code 16 is not registered");
  }
  // Duplicate and null keys are refused by the map.
  const Bytes duplicate{0x0B, 0x00, 0xFF, 0x02, 0x00, 0x02, 0x00, 0xFD, 0x01, 0x00, 0x00,
                        0x02, 0x00, 0xFD, 0x01, 0x00, 0x00};
  Core::ByteReader d(duplicate);
  EXPECT_THROW(serializer.DeserializeObject(d), ArgumentException);
  const Bytes nullKey{0x07, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  Core::ByteReader n(nullKey);
  EXPECT_THROW(serializer.DeserializeObject(n), ArgumentNullException);
}

TEST_F(RelaySerializerTest, DeepNestingIsRefusedNotOverflowed) {
  Bytes bytes;
  // Each five-byte group opens a map with one entry whose key is the next group, so 50000 bytes
  // ask for 10000 levels of recursion.
  for (int i = 0; i < 10000; ++i) bytes.insert(bytes.end(), {0x05, 0x00, 0xFF, 0x01, 0x00});
  Core::ByteReader r(bytes);
  EXPECT_THROW(serializer.DeserializeObject(r), InvalidDataException);
  // The depth count recovers after a failure.
  EXPECT_EQ(read({0x02, 0x00, 0xFD, 0x09}).get<std::uint8_t>(), 9);
}

TEST(RelaySerializerRegistration, CodesRunDownwardAndTypesRegisterOnce) {
  struct Custom {
    std::uint8_t v;
  };
  struct Extra final : IRelaySerializerRegistration {
    std::uint8_t code = 0;
    void Register(RelaySerializer& s) override {
      // The defaults run first and take 255 down to 231, which leaves 230, or 0xE6, for this type.
      code = s.RegisterType<Custom>([](Core::ByteWriter& w, const Custom& c) { w.put(c.v); },
                                    [](Core::ByteReader& r) { return Custom{r.get<std::uint8_t>()}; });
      try {
        s.RegisterType<Custom>([](Core::ByteWriter&, const Custom&) {}, [](Core::ByteReader&) { return Custom{}; });
        ADD_FAILURE();
      } catch (const ArgumentException& e) {
        EXPECT_NE(e.message().find(" is already registered"), std::string::npos);
      }
    }
  };
  DefaultRelaySerializerRegistration defaults;
  Extra extra;
  RelaySerializer s{&defaults, &extra};
  EXPECT_EQ(extra.code, 230);
  Core::ByteWriter w;
  s.SerializeObject(w, Custom{0x42});
  EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().end()), (Bytes{0x02, 0x00, 0xE6, 0x42}));
  // Registration closes when the constructor returns. That check comes before the duplicate check:
  // float already has a code, yet the error is not the duplicate's ArgumentException.
  EXPECT_THROW(s.RegisterType(typeid(float), [](auto&, auto&) {}, [](auto&) { return RelayObject(); }),
               InvalidOperationException);
}

// One pair of methods for every type: a lambda per type would instantiate std::function's
// machinery 512 times over.
template <std::size_t... I>
void registerMany(RelaySerializer& s, std::index_sequence<I...>) {
  const SerializeMethod write = [](Core::ByteWriter&, const RelayObject&) {};
  const DeserializeMethod read = [](Core::ByteReader&) { return RelayObject(); };
  (s.RegisterType(typeid(std::integral_constant<std::size_t, I>), write, read), ...);
}

struct ManyTypes final : IRelaySerializerRegistration {
  void Register(RelaySerializer& s) override {
    registerMany(s, std::make_index_sequence<256>{});
    // Must run inside Register: once construction ends, a closed serializer throws the same
    // exception type, and the test would pass without reaching the limit.
    EXPECT_THROW(s.RegisterType(typeid(void), [](auto&, auto&) {}, [](auto&) { return RelayObject(); }),
                 InvalidOperationException);
  }
};

TEST(RelaySerializerRegistration, CodeSpaceHoldsAtMost256Types) {
  ManyTypes many;
  // The defaults are left out because they would use up codes. Index 255 gets 255 - 255 = 0, so 0
  // is a valid code.
  RelaySerializer s{&many};
  EXPECT_EQ(s.codeOf(typeid(std::integral_constant<std::size_t, 255>)), 0);
}

}  // namespace
}  // namespace Halyard::Relay
