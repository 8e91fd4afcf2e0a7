// The page message region: header sizes by name length, the writer's layout and the reader's
// refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "overlay-child/src/PageMessage.h"

namespace {

using namespace Halyard::Cef::Child;

TEST(PageMessageLayout, HeaderSizesFollowTheNameLength) {
  const std::pair<std::int32_t, std::uint64_t> cases[] = {{1, 24}, {8, 24}, {9, 32}, {16, 32}, {57, 80}, {64, 80}};
  for (const auto& [length, size] : cases) EXPECT_EQ(PageMessage::HeaderSize(length), size) << length;
  EXPECT_EQ(PageMessage::TotalSize(9, 5), 37u);
}

TEST(PageMessageLayout, AWrittenMessageReadsBack) {
  const std::string name = "chat.line";  // 9 bytes: the payload starts at 32
  const std::string payload = "hello";
  std::vector<std::uint8_t> region(PageMessage::TotalSize(static_cast<std::uint32_t>(name.size()), payload.size()), 0xEE);
  PageMessage::WriteHeader(region.data(), 42, static_cast<std::uint32_t>(PageMessageKind::Text), name);
  std::memcpy(region.data() + 32, payload.data(), payload.size());
  PageMessageHeader header{};
  std::string_view readName;
  std::string_view readPayload;
  ASSERT_TRUE(PageMessage::Parse(region.data(), region.size(), header, readName, readPayload));
  EXPECT_EQ(header.requestId, 42u);
  EXPECT_EQ(header.kind, 0u);
  EXPECT_EQ(readName, name);
  EXPECT_EQ(readPayload, payload);  // non-zero padding changes nothing
}

TEST(PageMessageLayout, TheReaderRefusesRegionsThatDoNotHoldTheirHeader) {
  struct Case {
    std::uint32_t nameLength;
    std::size_t size;
    bool parses;
    std::uint32_t kind;
  } cases[] = {
      {1, 24, true, 0},        // exactly the header: an empty payload
      {64, 80, true, 7},       // the longest name; an unknown kind passes through
      {0, 24, false, 0},
      {65, 96, false, 0},
      {0x80000001u, 96, false, 0},  // negative as a signed length
      {9, 31, false, 0},       // one byte short of its header
      {1, 15, false, 0},       // shorter than the fixed header
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> region(std::max<std::size_t>(c.size, 16), 0);
    PageMessageHeader written{5, c.kind, c.nameLength};
    std::memcpy(region.data(), &written, std::min<std::size_t>(16, region.size()));
    PageMessageHeader header{};
    std::string_view name;
    std::string_view payload;
    EXPECT_EQ(PageMessage::Parse(region.data(), c.size, header, name, payload), c.parses) << c.nameLength;
    if (c.parses) {
      EXPECT_EQ(header.kind, c.kind);
      EXPECT_TRUE(payload.empty());
    }
  }
  PageMessageHeader header{};
  std::string_view name;
  std::string_view payload;
  EXPECT_FALSE(PageMessage::Parse(nullptr, 64, header, name, payload));
}

TEST(PageMessageLayout, NamesAreOneToSixtyFourBytes) {
  EXPECT_FALSE(IsValidMessageName(""));
  EXPECT_TRUE(IsValidMessageName(std::string(64, 'a')));
  EXPECT_FALSE(IsValidMessageName(std::string(65, 'a')));
  std::string wide;
  for (int i = 0; i < 22; ++i) wide += "\xE2\x82\xAC";  // 22 characters, 66 bytes
  EXPECT_FALSE(IsValidMessageName(wide));
}

}  // namespace
