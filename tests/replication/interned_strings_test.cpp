/*
 * Pins how strings become small ids on the wire and how ids become strings again.
 * InternedStringCodec works through whichever ServerInternedStringIndex is bound to the current
 * thread by an InternedStringIndexBinding; with none bound, or with a full index, it writes the
 * string itself. The tests drive the codec or the index, then compare exact bytes and the events
 * caught by a log sink. Later cases cover flushing new strings, use from a second thread,
 * malformed input and the cap on reported unknown ids.
 */
#include "server/replication/interned_strings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native/errors.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/core/native_string_wire.hpp"

namespace Halyard::Relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The test framework builds a fresh fixture for each test, so the sink starts empty and event
// counts belong to that test alone.
struct Fixture : ::testing::Test {
  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger() const {
    // Verbose is the lowest level, so a test that expects zero events would see even a minor one.
    return Core::LoggerConfiguration().minimumLevel(Core::LogLevel::Verbose).writeTo(sink).createLogger();
  }
  static NativeString256 str(std::string_view text, bool utf16 = false) { return NativeString256(text, utf16); }
  static Bytes bytesOf(const Core::ByteWriter& w) { return Bytes(w.bytes().begin(), w.bytes().end()); }
  // Takes the expected bytes from the string serializer itself, so these tests fix the marker and
  // the order around an inline string but not its inner layout.
  static Bytes inlineForm(const NativeString256& s) {
    Core::ByteWriter w;
    Quenby::Native::Container::NetSerializationExtensions::Serialize(s, w);
    return bytesOf(w);
  }
};

TEST_F(Fixture, IdsAreHandedOutInFirstWriteOrder) {
  ServerInternedStringIndex index(ServerInternedStringIndex::ServerCapacity, logger());
  InternedStringIndexBinding bind(&index);
  Core::ByteWriter w;
  for (int i = 0; i < 10; ++i) InternedStringCodec::Write(w, str("tag" + std::to_string(i)));
  InternedStringCodec::Write(w, str("tag0"));
  InternedStringCodec::Write(w, str("tag0", true));  // other form, other string
  // A wire value is the id plus one, because 0 marks an inline string. Ids 0 to 9 give 01 to 0A,
  // the repeated tag0 gives 01 again, and its UTF-16 form takes id 10, written as 0B.
  EXPECT_EQ(bytesOf(w), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x01, 0x0B}));
  Core::ByteReader r(w.bytes());
  NativeString256 back;
  for (int i = 0; i < 10; ++i) {
    InternedStringCodec::Read(r, back);
    EXPECT_EQ(back, str("tag" + std::to_string(i)));
  }
  InternedStringCodec::Read(r, back);
  EXPECT_EQ(back, str("tag0"));
  InternedStringCodec::Read(r, back);
  EXPECT_EQ(back, str("tag0", true));
  EXPECT_EQ(sink->count(), 0u);
}

// With room for two, "a" and "b" get ids, while "c" and "d" go out as 00 plus their inline form.
// The strings already held still shrink to 01 and 02 afterwards. The one event names "c", the
// first string turned away; "d" adds none.
TEST_F(Fixture, FullTableWritesNewStringsInlineAndLogsOnce) {
  ServerInternedStringIndex index(2, logger());
  InternedStringIndexBinding bind(&index);
  Core::ByteWriter w;
  for (const char* s : {"a", "b", "c", "d", "a", "b"}) InternedStringCodec::Write(w, str(s));
  Bytes expected{0x01, 0x02, 0x00};
  for (auto b : inlineForm(str("c"))) expected.push_back(b);
  expected.push_back(0x00);
  for (auto b : inlineForm(str("d"))) expected.push_back(b);
  expected.insert(expected.end(), {0x01, 0x02});
  EXPECT_EQ(bytesOf(w), expected);
  ASSERT_EQ(sink->count(), 1u);
  const auto full = sink->events()[0];
  EXPECT_EQ(full.level, Core::LogLevel::Error);
  EXPECT_EQ(full.messageTemplate,
            "The interned string index is full at {Capacity}; \"{Value}\" and every later new string stay inline. "
            "A field marked [Interned] does not hold a closed set");
  EXPECT_EQ(full.findProperty("Capacity")->asInteger(), 2);
  EXPECT_EQ(full.findProperty("Value")->text(), "c");

  // Inline strings read back without the index.
  Core::ByteReader r(w.bytes());
  NativeString256 back;
  for (const char* s : {"a", "b", "c", "d"}) {
    InternedStringCodec::Read(r, back);
    EXPECT_EQ(back, str(s));
  }
}

TEST_F(Fixture, UnknownIdsReadEmptyAndAreReportedOnce) {
  ServerInternedStringIndex index(16, logger());
  InternedStringIndexBinding bind(&index);
  std::uint32_t id;
  for (const char* s : {"x", "y", "z"}) index.TryGetIdForWrite(str(s), id);
  // With three strings known, wire value 5 means id 4, which was never given out, and wire value 3
  // means id 2, "z". The repeated 5 checks that the same id is logged once.
  const Bytes wire{0x05, 0x05, 0x03};
  Core::ByteReader r(wire);
  // Starts non-empty so that a reader which left its target alone on an unknown id would be
  // caught.
  NativeString256 value = str("stale");
  InternedStringCodec::Read(r, value);
  EXPECT_EQ(value, NativeString256());
  InternedStringCodec::Read(r, value);
  InternedStringCodec::Read(r, value);
  EXPECT_EQ(value, str("z"));
  ASSERT_EQ(sink->count(), 1u);
  const auto unresolved = sink->events()[0];
  EXPECT_EQ(unresolved.level, Core::LogLevel::Warning);
  EXPECT_EQ(unresolved.messageTemplate,
            "Interned string {Id} came from a client but was never given out; read as empty ({Count} known)");
  EXPECT_EQ(unresolved.renderMessage(), "Interned string 4 came from a client but was never given out; read as empty (3 known)");
  NativeString256 out = str("q");
  EXPECT_FALSE(index.TryResolve(99, out));
  EXPECT_EQ(out, NativeString256());
}

// Creating an index is not enough: the codec looks at the thread's binding. "known" has id 0 here,
// yet it is written inline, and wire value 1 reads as empty without a log event. This also relies
// on bindings from earlier tests having ended with their scopes, as the tests share a thread.
TEST_F(Fixture, ThreadWithoutIndexWritesInlineAndReadsIdsAsEmpty) {
  ServerInternedStringIndex index(16, logger());
  std::uint32_t id;
  index.TryGetIdForWrite(str("known"), id);
  Core::ByteWriter w;
  InternedStringCodec::Write(w, str("known"));
  Bytes expected{0x00};
  for (auto b : inlineForm(str("known"))) expected.push_back(b);
  EXPECT_EQ(bytesOf(w), expected);
  const Bytes wire{0x01};
  Core::ByteReader r(wire);
  NativeString256 value = str("stale");
  InternedStringCodec::Read(r, value);
  EXPECT_EQ(value, NativeString256());
  EXPECT_EQ(sink->count(), 0u);
}

TEST_F(Fixture, OtherThreadsAreRefusedAndUnbound) {
  ServerInternedStringIndex index(16, logger());
  InternedStringIndexBinding bind(&index);
  std::uint32_t id;
  index.TryGetIdForWrite(str("mine"), id);
  bool refused = false;
  Bytes inlineWrite;
  std::thread other([&] {
    // Caught inside the thread, since an exception leaving a std::thread function terminates the
    // process.
    try {
      std::uint32_t x;
      index.TryGetIdForWrite(str("theirs"), x);
    } catch (const InvalidOperationException&) {
      refused = true;
    }
    Core::ByteWriter w;
    InternedStringCodec::Write(w, str("mine"));  // no binding here: inline
    inlineWrite = bytesOf(w);
  });
  // The join must come before the checks: it makes the other thread's writes to refused and
  // inlineWrite visible here.
  other.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(inlineWrite.at(0), 0x00);
  // Still one string, so the refused call added nothing.
  EXPECT_EQ(index.count(), 1);
}

// A flush body holds the id of its first string, a count and the strings inline. writeFlush moves
// the flushed mark forward, so a second call with nothing new returns false and leaves the writer
// empty.
TEST_F(Fixture, FlushBodiesCarryOnlyWhatIsNew) {
  ServerInternedStringIndex index(16, logger());
  InternedStringIndexBinding bind(&index);
  std::uint32_t id;
  for (int i = 0; i < 5; ++i) index.TryGetIdForWrite(str("s" + std::to_string(i)), id);
  Core::ByteWriter first;
  EXPECT_TRUE(index.writeFlush(first));
  EXPECT_EQ(index.flushed(), 5);
  EXPECT_EQ(first.data()[0], 243);
  Core::ByteWriter nothing;
  EXPECT_FALSE(index.writeFlush(nothing));
  EXPECT_EQ(nothing.size(), 0u);

  index.TryGetIdForWrite(str("s5"), id);
  index.TryGetIdForWrite(str("s6"), id);
  Core::ByteWriter flush;
  EXPECT_TRUE(index.writeFlush(flush));
  // Ids 0 to 4 went out in the first flush, so this one starts at id 5 and carries 2 strings.
  // These are plain ids, without the plus one that the codec uses.
  Bytes expected{243, 0x05, 0x02};
  for (auto b : inlineForm(str("s5"))) expected.push_back(b);
  for (auto b : inlineForm(str("s6"))) expected.push_back(b);
  EXPECT_EQ(bytesOf(flush), expected);

  Core::ByteWriter full;
  index.writeFullTable(full);
  EXPECT_EQ(Bytes(full.data(), full.data() + 3), (Bytes{243, 0x00, 0x07}));
  // Three leading bytes, then seven two-character strings of four bytes each: 31 in total. The
  // full table starts at id 0 whatever has been flushed.
  EXPECT_EQ(full.size(), 3 + 7 * 4u);

  Core::ByteWriter w;
  // Start 8 lies beyond the seven strings held.
  EXPECT_THROW(index.Write(w, 8), ArgumentOutOfRangeException);
  EXPECT_THROW(index.setFlushed(-1), ArgumentOutOfRangeException);
}

TEST(InternedStringIndex, NegativeCapacityIsRefused) {
  try {
    ServerInternedStringIndex index(-1);
    FAIL();
  } catch (const ArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.paramName(), "capacity");
    EXPECT_EQ(e.message(), "Capacity cannot be negative");
  }
  ServerInternedStringIndex empty(0);
  // Set to 7 to show that a refused call resets it to 0. As 0 is also the id of the first string,
  // callers must go by the returned bool.
  std::uint32_t id = 7;
  EXPECT_FALSE(empty.TryGetIdForWrite(NativeString256("a", false), id));  // no logger: no crash
  EXPECT_EQ(id, 0u);
}

TEST(InternedStringCodec, MalformedInputIsRefused) {
  // In order: no input, a varint whose continuation bit promises another byte, an inline marker
  // with no string after it, and two damaged inline strings. The base exception type is expected
  // because the cases may fail in different ways.
  const Bytes cases[] = {{}, {0x80}, {0x00}, {0x00, 0x05, 0x00, 0x61}, {0x00, 0x01, 0x07, 0x61}};
  for (const auto& bytes : cases) {
    Core::ByteReader r(bytes);
    NativeString256 value;
    EXPECT_THROW(InternedStringCodec::Read(r, value), Halyard::Exception);
  }
}

}  // namespace
}  // namespace Halyard::Relay

namespace Halyard::Relay {
namespace {

TEST_F(Fixture, UnknownIdsFromClientsAreRememberedUpToACap) {
  ServerInternedStringIndex index(16, logger());
  // Clients choose these ids, so both the remembered set and the log need a bound. 99,900 distinct
  // ids leave the set at its maximum and the log one event above it; reporting 100 again adds
  // nothing.
  for (std::uint32_t id = 100; id < 100'000; ++id) index.ReportUnresolved(id);
  index.ReportUnresolved(100);
  EXPECT_EQ(index.reportedUnresolved(), ServerInternedStringIndex::MaxReportedUnresolved);
  EXPECT_EQ(sink->count(), ServerInternedStringIndex::MaxReportedUnresolved + 1);
}

}  // namespace
}  // namespace Halyard::Relay
