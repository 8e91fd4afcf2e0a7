// The save archive (zip through libzip, in memory), "metadata.json" and the format registry.
#include <gtest/gtest.h>

#include <zip.h>

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/core/json/json_exception.hpp"
#include "server/persistence/save_archive.hpp"
#include "server/persistence/save_metadata.hpp"

namespace Halyard::Relay::Persistence {
namespace {

// Checks the byte-level and error-message behaviour of save metadata, the format registry and the
// zip archive that carries a save. Metadata built by one helper is serialized, packed with content
// at several compression levels, then read back, so most tests compare whole byte vectors.
// Refusals go through a helper that turns an exception into its text, because the exact wording is
// part of what is tested. Other helpers walk, build or patch raw zip bytes, which lets the tests
// see headers that the archive reader does not expose and make input that the packer would not
// produce.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Catches E and types derived from it; another exception passes through and fails the test by
// itself. When f returns normally the result is "(no error)", so a missing refusal shows up as a
// readable mismatch against the expected message.
template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// Version is left at its default here, because the writer supplies that number itself. The
// expected document below spells these values out, so a change here must be made there too.
SaveMetadata worldReady() {
  SaveMetadata m;
  m.Format = SaveFormatId::Json;
  m.Layer = SaveLayer::Global;
  m.SavedAtUtc = "2026-12-16T01:49:30.1234567Z";
  m.AppVersion = "0.0.0";
  m.DisplayName = "world ready";
  m.EntityCount = 1;
  return m;
}

TEST(SaveMetadata, WritesTheDocumentByteForByte) {
  EXPECT_EQ(textOf(SaveMetadata::ToJson(worldReady())),
            "{\n"
            "  \"Version\": 1,\n"
            "  \"Format\": 1,\n"
            "  \"Layer\": 0,\n"
            "  \"SavedAtUtc\": \"2026-12-16T01:49:30.1234567Z\",\n"
            "  \"AppVersion\": \"0.0.0\",\n"
            "  \"DisplayName\": \"world ready\",\n"
            "  \"EntityCount\": 1\n"
            "}");
  // The three changes probe the writer: a Version of 7 still comes out as 1, the plus sign is
  // written as an escape under the default escaping, and an optional without a value is written as
  // null instead of being left out.
  SaveMetadata odd = worldReady();
  odd.Version = 7;
  odd.DisplayName = "a+b";
  odd.AppVersion.reset();
  const std::string text = textOf(SaveMetadata::ToJson(odd));
  EXPECT_NE(text.find("\"Version\": 1,"), std::string::npos);
  EXPECT_NE(text.find("\"DisplayName\": \"a\\u002Bb\""), std::string::npos);
  EXPECT_NE(text.find("\"AppVersion\": null"), std::string::npos);
  SaveMetadata back = SaveMetadata::FromJson(SaveMetadata::ToJson(worldReady()));
  SaveMetadata expected = worldReady();
  // The document carries the version the writer put in, not the field of the struct it came from,
  // so the expectation has to be set to 1 before the two are compared.
  expected.Version = 1;
  EXPECT_EQ(back, expected);
}

TEST(SaveMetadata, ReadsLeniently) {
  // Members stand in another order than the writer's, and the unknown "Extra" is skipped. A null
  // DisplayName becomes an empty string, whereas the absent SavedAtUtc stays without a value.
  const SaveMetadata m = SaveMetadata::FromJson(bytesOf(
      R"({"EntityCount": 4, "Extra": [1], "Format": 1, "Version": 1, "DisplayName": null, "Layer": 3})"));
  EXPECT_EQ(m.Layer, SaveLayer::Cell);
  EXPECT_EQ(m.DisplayName, std::optional<std::string>(""));
  EXPECT_FALSE(m.SavedAtUtc.has_value());
  EXPECT_EQ(m.EntityCount, 4);
  // Layer may be missing and then reads as 0, which is Global; Version and Format have no such
  // leniency, as the next test shows.
  EXPECT_EQ(SaveMetadata::FromJson(bytesOf(R"({"Version": 1, "Format": 1})")).Layer, SaveLayer::Global);
}

TEST(SaveMetadata, RefusesWithItsMessages) {
  // A missing Version or Format reads as 0 and is refused under that number. Format 2 is a
  // readable number without a meaning, while 300, 1.5 and a string already fail as values and give
  // the general message, as do a wrong root, empty text and a trailing comma.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Format": 1})", "Unsupported save metadata version 0; this build reads version 1."},
      {R"({"Version": 2, "Format": 1})", "Unsupported save metadata version 2; this build reads version 1."},
      {R"({"Version": 1})", "Save metadata names an unknown format 0."},
      {R"({"Version": 1, "Format": 2})", "Save metadata names an unknown format 2."},
      {R"({"Version": 1, "Format": 1, "Layer": 4})", "Save metadata names an unknown layer 4."},
      {R"({"Version": 1, "Format": 300})", "Save metadata is malformed."},
      {R"({"Version": 1, "Format": "Json"})", "Save metadata is malformed."},
      {R"({"Version": 1.5, "Format": 1})", "Save metadata is malformed."},
      {R"([1])", "Save metadata is malformed."},
      {"", "Save metadata is malformed."},
      {"plain text", "Save metadata is malformed."},
      {R"({"Version": 1,})", "Save metadata is malformed."},
  };
  for (const auto& c : cases) {
    const auto& json = c.first;
    EXPECT_EQ(messageOf<InvalidDataException>([&] { SaveMetadata::FromJson(bytesOf(json)); }), c.second) << json;
  }
  // The cause stays attached.
  try {
    SaveMetadata::FromJson(bytesOf("{"));
    FAIL();
  } catch (const InvalidDataException& e) {
    bool json = false;
    // If the exception carries no nested one, rethrow_if_nested simply returns and json stays
    // false, so a lost cause fails the expectation below.
    try {
      std::rethrow_if_nested(e);
    } catch (const Core::JsonException&) {
      json = true;
    }
    EXPECT_TRUE(json);
  }
}

// Shares its id with JsonSaveFormat but has another class name, which is what makes a duplicate
// whose message can tell the two apart. The factories may return null because the registry test
// asks for neither an encoder nor a decoder.
class OtherJsonFormat final : public ISaveFormat {
 public:
  SaveFormatId Id() const noexcept override { return SaveFormatId::Json; }
  std::string_view ClassName() const noexcept override { return "OtherJsonFormat"; }
  std::unique_ptr<ISaveEncoder> CreateEncoder() const override { return nullptr; }
  std::unique_ptr<ISaveDecoder> CreateDecoder(std::span<const std::uint8_t>) const override { return nullptr; }
};

TEST(SaveFormatRegistry, RefusesDuplicatesEmptinessAndUnknownIds) {
  EXPECT_EQ(messageOf<InvalidOperationException>([] { SaveFormatRegistry registry({}); }),
            "No save formats are registered.");
  EXPECT_EQ(messageOf<InvalidOperationException>([] {
              SaveFormatRegistry registry({std::make_shared<JsonSaveFormat>(), std::make_shared<OtherJsonFormat>()});
            }),
            "Save format Json is registered twice (JsonSaveFormat and OtherJsonFormat).");
  const SaveFormatRegistry registry({std::make_shared<JsonSaveFormat>()});
  EXPECT_EQ(registry.Get(SaveFormatId::Json).Id(), SaveFormatId::Json);
  // The cast makes an id that has no registered format, so the lookup itself has to refuse it, and
  // the message falls back to the number.
  EXPECT_EQ(messageOf<InvalidOperationException>([&] { registry.Get(static_cast<SaveFormatId>(2)); }),
            "Save format 2 is not registered; either it is not enabled in this build or a file needs a format this "
            "build does not have.");
}

// Local file headers in order: (name, method).
std::vector<std::pair<std::string, int>> entriesOf(const Bytes& zip) {
  // Walks the archive from its first byte instead of through the central directory, so it also
  // proves that the entries lie in this physical order without gaps. The loop ends at the first
  // signature that is not a local header's, normally the start of the central directory.
  std::vector<std::pair<std::string, int>> out;
  std::size_t at = 0;
  // Zip fields are little-endian: the bytes 0x0D 0x00 give 13, the length of "metadata.json".
  auto u16 = [&](std::size_t i) { return zip[i] | zip[i + 1] << 8; };
  auto u32 = [&](std::size_t i) { return static_cast<std::uint32_t>(u16(i) | u16(i + 2) << 16); };
  while (at + 30 <= zip.size() && u32(at) == 0x04034b50) {
    const std::size_t nameLength = u16(at + 26), extra = u16(at + 28);
    out.emplace_back(std::string(zip.begin() + static_cast<long>(at + 30),
                                 zip.begin() + static_cast<long>(at + 30 + nameLength)),
                     u16(at + 8));
    EXPECT_EQ(u16(at + 6) & 1, 0);               // not encrypted
    // A fixed timestamp keeps the clock out of the archive, without which two packs of equal input
    // could differ. The date packs years since 1980, month and day, here 0, 1 and 1, into 33.
    EXPECT_EQ(u16(at + 10), 0);                  // 00:00
    EXPECT_EQ(u16(at + 12), (0 << 9) | (1 << 5) | 1);  // 1980-01-01
    // Offset 18 holds the compressed size, so the step depends on it being filled in in the local
    // header. With "metadata.json", no extra field and 100 compressed bytes, the next header is 30
    // + 13 + 0 + 100 = 143 bytes on.
    at += 30 + nameLength + extra + u32(at + 18);
  }
  // The end record: no comment.
  EXPECT_GE(zip.size(), 22u);
  // The end record is 22 bytes long when it has no comment, so finding its signature exactly there
  // also shows that nothing follows it.
  EXPECT_EQ(u32(zip.size() - 22), 0x06054b50u);
  EXPECT_EQ(u16(zip.size() - 2), 0);
  return out;
}

const CompressionLevel kLevels[] = {CompressionLevel::Optimal, CompressionLevel::Fastest,
                                    CompressionLevel::NoCompression, CompressionLevel::SmallestSize};

TEST(SaveArchive, PacksBothEntriesInOrderAtEachLevel) {
  const Bytes metadata = SaveMetadata::ToJson(worldReady());
  std::string text;
  for (int i = 0; i < 200; ++i) text += "{\"entity\": " + std::to_string(i) + "},\n";
  const Bytes content = bytesOf(text);
  for (const CompressionLevel level : kLevels) {
    const Bytes zip = SaveArchive::Pack(metadata, content, level);
    // Zip method 0 is stored and 8 is deflate; the levels other than NoCompression differ in
    // effort, not in method.
    const int method = level == CompressionLevel::NoCompression ? 0 : 8;
    EXPECT_EQ(entriesOf(zip), (std::vector<std::pair<std::string, int>>{{"metadata.json", method},
                                                                        {"content.json", method}}));
    EXPECT_EQ(zip, SaveArchive::Pack(metadata, content, level));  // equal inputs, equal bytes
    const SaveArchiveEntries back = SaveArchive::Read(zip);
    EXPECT_EQ(back.Metadata, metadata);
    EXPECT_EQ(back.Content, content);
  }
  // Tiny and empty entries are deflated too.
  EXPECT_EQ(entriesOf(SaveArchive::Pack({}, bytesOf("x"), CompressionLevel::Fastest))[0].second, 8);
  // An entry of zero bytes is still present in the archive, so reading it gives empty content
  // instead of the refusal for a missing entry.
  EXPECT_TRUE(SaveArchive::Read(SaveArchive::Pack({}, {}, CompressionLevel::Optimal)).Content.empty());
}

// Content handed over in pieces packs to the very archive its bytes at once make, however it is
// split and at every level; past the first output buffer (64 KB deflated) as well as empty.
TEST(SaveArchive, ContentInPiecesPacksToTheSameBytes) {
  const Bytes metadata = SaveMetadata::ToJson(worldReady());
  std::string text;
  std::uint32_t noise = 7;
  for (int i = 0; i < 20'000; ++i) {
    // Unsigned arithmetic wraps, so the sequence is the same on each run: the first noise value is
    // 3429651764, and shifted by 8 it is written as 13397077. The changing digits keep the text
    // from deflating to almost nothing, which the large case needs to get past one output buffer.
    noise = noise * 1'103'515'245u + 12'345u;
    text += "{\"entity\": " + std::to_string(i) + ", \"x\": " + std::to_string(noise >> 8) + "},\n";
  }
  const Bytes large = bytesOf(text);
  const Bytes small = bytesOf("{\"layer\": 2}");
  struct Split {
    const char* name;
    std::size_t piece;  // 0: one piece
  };
  const Split splits[] = {{"one piece", 0}, {"bytes", 1}, {"odd pieces", 977}, {"256 KB pieces", 256 * 1024}};
  for (const CompressionLevel level : kLevels) {
    for (const Bytes* content : {&large, &small}) {
      const Bytes whole = SaveArchive::Pack(metadata, *content, level);
      for (const Split& split : splits) {
        if (split.piece == 1 && content == &large) continue;  // a million calls say nothing more
        const Bytes zip = SaveArchive::PackPieces(
            metadata,
            [&](const SaveArchive::ContentPieces::argument_type& piece) {
              // A piece size of 0 has to be replaced by the whole length, or the loop would not
              // advance. The min below cuts the last piece short: the 12 bytes of the small
              // content go out as one piece at a step of 977 and as twelve at a step of 1.
              const std::size_t step = split.piece == 0 ? content->size() : split.piece;
              for (std::size_t at = 0; at < content->size(); at += step)
                piece(std::span<const std::uint8_t>(*content).subspan(at, std::min(step, content->size() - at)));
            },
            level);
        EXPECT_EQ(zip, whole) << split.name << ", " << content->size() << " bytes, level "
                              << static_cast<int>(level);
      }
    }
    // The callback returns without handing over a piece, and the content entry must still be
    // written, just as for an empty vector.
    const Bytes none = SaveArchive::PackPieces(metadata, [](const auto&) {}, level);
    EXPECT_EQ(none, SaveArchive::Pack(metadata, {}, level)) << "empty, level " << static_cast<int>(level);
  }
}

TEST(SaveArchive, StreamsAreLeftOpen) {
  std::stringstream stream;
  SaveArchive::Write(stream, bytesOf("m"), bytesOf("c"), CompressionLevel::Fastest);
  // Inserting an empty string adds no bytes, so the archive stays intact for the read below while
  // the stream is still shown to accept output.
  stream << "";
  EXPECT_TRUE(stream.good());
  stream.seekg(0);
  const SaveArchiveEntries back = SaveArchive::Read(stream);
  EXPECT_EQ(textOf(back.Metadata), "m");
  EXPECT_EQ(textOf(back.Content), "c");
}

// A zip with the given entries, in order, built directly with libzip.
Bytes zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  // Closing the archive releases its reference to the buffer, so a second one is taken here to
  // keep the finished bytes readable; the zip_source_free at the end gives it back.
  zip_source_keep(buffer);
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves the data with the caller. libzip reads it when the archive is
    // closed, so the strings in entries must live until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_file_add(archive, name.c_str(), source, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  // The size is known after the close, since that is when the archive is written into the buffer.
  zip_stat_t stat;
  zip_source_stat(buffer, &stat);
  zip_source_open(buffer);
  Bytes out(stat.size);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

TEST(SaveArchive, FindsEntriesByExactNameOnly) {
  // Both entries sit behind an unrelated one and in reverse order, so a reader that went by
  // position would return the wrong bytes.
  const SaveArchiveEntries swapped =
      SaveArchive::Read(zipOf({{"extra.txt", "x"}, {"content.json", "c"}, {"metadata.json", "m"}}));
  EXPECT_EQ(textOf(swapped.Metadata), "m");
  EXPECT_EQ(textOf(swapped.Content), "c");
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> missing = {
      {{{"content.json", "c"}}, "Not a Halyard save file: the archive has no 'metadata.json'."},
      {{{"metadata.json", "m"}}, "Not a Halyard save file: the archive has no 'content.json'."},
      {{{"Metadata.json", "m"}, {"content.json", "c"}}, "Not a Halyard save file: the archive has no 'metadata.json'."},
  };
  for (const auto& c : missing) {
    const auto& entries = c.first;
    EXPECT_EQ(messageOf<InvalidDataException>([&] { SaveArchive::Read(zipOf(entries)); }), c.second);
  }
}

// The archive with `entry` declaring `size` bytes, in its local and its central header alike.
Bytes declaring(Bytes zip, std::string_view entry, std::uint32_t size) {
  // Works on its own copy of the archive, so one packed zip can serve for several patched ones.
  // Just the declared uncompressed size changes; the data and the compressed size keep their true
  // values.
  auto u16 = [&](std::size_t i) { return zip[i] | zip[i + 1] << 8; };
  auto u32 = [&](std::size_t i) { return static_cast<std::uint32_t>(u16(i) | u16(i + 2) << 16); };
  auto named = [&](std::size_t at, std::size_t length) {
    return at + length <= zip.size() && std::string_view(reinterpret_cast<const char*>(zip.data() + at), length) == entry;
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  int patched = 0;
  // Tries each offset instead of following the header chain. A match needs both the signature and
  // the entry's name, at 30 bytes into a local header or 46 into a central one, and the bound
  // keeps the fixed fields within the archive.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (u32(at) == 0x04034b50 && named(at + 30, u16(at + 26))) {
      put32(at + 22, size);
      ++patched;
    } else if (u32(at) == 0x02014b50 && named(at + 46, u16(at + 28))) {
      put32(at + 24, size);
      ++patched;
    }
  }
  // One local and one central header are expected; another count would mean a header was missed or
  // ordinary data was taken for one.
  EXPECT_EQ(patched, 2) << entry;
  return zip;
}

// An entry that declares more than a save entry may hold is refused from its header, before
// anything is allocated or inflated for it.
TEST(SaveArchive, AnEntryDeclaringPastTheLimitIsRefusedFromItsHeader) {
  const Bytes zip = SaveArchive::Pack(bytesOf("{}"), bytesOf("small"), CompressionLevel::Fastest);
  for (const std::string_view entry : {SaveArchive::MetadataEntry, SaveArchive::ContentEntry}) {
    // One past the limit is 1073741825, or 0x40000001, which still fits the 32-bit size field. The
    // real entries are a few bytes long, so the refusal can come from nothing but the declared
    // number.
    const Bytes past = declaring(zip, entry, static_cast<std::uint32_t>(SaveArchive::MaxEntryBytes + 1));
    EXPECT_EQ(messageOf<InvalidDataException>([&] { SaveArchive::Read(past); }),
              "The save archive's entry '" + std::string(entry) +
                  "' declares 1073741825 bytes, more than the 1073741824 a save entry may hold.");
  }
}

TEST(SaveArchive, DamageIsInvalidData) {
  std::string text(4000, 'a');
  // Every seventh letter is varied, 'h' at 7, 'o' at 14, 'c' at 28, so the deflated content is
  // more than one long run.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  for (const CompressionLevel level : kLevels) {
    const Bytes zip = SaveArchive::Pack(bytesOf("{}"), bytesOf(text), level);
    // The cuts leave nothing, less than one header, half the archive, and all but the last byte,
    // where merely the end record is incomplete.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{10}, zip.size() / 2, zip.size() - 1}) {
      EXPECT_THROW(SaveArchive::Read(std::span(zip.data(), keep)), InvalidDataException) << keep;
    }
    // A flipped byte inside the content entry's data: bad CRC or a broken deflate stream.
    Bytes flipped = zip;
    const auto entries = entriesOf(zip);
    ASSERT_EQ(entries.size(), 2u);
    const std::size_t second = zip.size() / 2;  // well inside the larger entry
    // One bit changes and the length stays the same. In a stored entry there is no deflate stream
    // to break, so there the CRC has to catch it.
    flipped[second] ^= 0x20;
    EXPECT_THROW(SaveArchive::Read(flipped), InvalidDataException);
  }
  // The text is 31 bytes, longer than an end record, so it is not refused just for being too
  // short.
  EXPECT_EQ(messageOf<InvalidDataException>([] { SaveArchive::Read(bytesOf("not a zip at all, just text....")); }),
            "Not a zip archive");
}

}  // namespace
}  // namespace Halyard::Relay::Persistence
