/*
 * Pins the constants, id ranges, enumeration codes and small conversions that the game definitions
 * provide, mostly through tables of inputs and exact results. The tests share no state and can run
 * in any order. Many cases sit on both sides of a limit, such as a cell border, the first id of a
 * range or half of the sequence space, so a shifted comparison shows up at once.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/game/defs/corvale_constants.hpp"
#include "server/game/defs/form_id.hpp"
#include "server/game/defs/form_type.hpp"
#include "server/game/defs/items.hpp"
#include "server/game/defs/ksr_unreal_space.hpp"
#include "server/game/defs/value_enums.hpp"

namespace {

using namespace Halyard::Relay::Common::Corvale;
using namespace Halyard::Relay::Common::Corvale::ECS::Values;
using Halyard::Vector3;
using Halyard::Core::ByteReader;
using Halyard::Core::ByteWriter;

TEST(DefsSpace, ConstantsHaveTheirExactBits) {
  // These bits are the float nearest to 10/7; comparing them catches a constant that is off by a
  // single last place.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(KsrUnrealSpace::CentimetersPerKsrUnit), 0x3FB6DB6Eu);
  EXPECT_EQ(KsrUnrealSpace::UnrealYawOffsetDegrees, -90.0f);
  EXPECT_EQ(KsrUnrealSpace::KsrUnitsPerExteriorCell, 4096.0f);
  EXPECT_EQ(CorvaleVitals::KillHealth, 1.0f);
}

// A cell is the floor of units / 4096, not a cut toward zero: -0.5 lies in cell -1 and -4096.5 in
// -2. NaN gives 0, and results that do not fit into 32 bits stop at the nearest limit.
TEST(DefsSpace, ExteriorCellCoordinates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    std::int32_t out;
  } cases[] = {
      {0.0f, 0},           {4095.9f, 0},       {4096.0f, 1},         {-0.5f, -1},
      {-4096.0f, -1},      {-4096.5f, -2},     {nan, 0},             {1e13f, 2147483647},
      {-1e13f, INT32_MIN}, {1e10f, 2441406},  {-1e10f, -2441407}, {inf, 2147483647},  {-inf, INT32_MIN},    {-0.0f, 0},
      {8191.99f, 1},       {8192.0f, 2},       {2147483648.0f * 4096.0f, 2147483647},
  };
  // Saturation only bites beyond 2^31 cells (|c| >= 2^43 units); 1e10 units are 2441406 cells.
  for (const auto& c : cases)
    EXPECT_EQ(KsrUnrealSpace::ToExteriorCellCoordinate(c.in), c.out) << "input " << c.in;
}

TEST(DefsSpace, LocationAndYaw) {
  // Each axis is scaled by 10/7 and y also changes sign, so 7 becomes 10, or -10 on y.
  EXPECT_EQ(KsrUnrealSpace::ToUnrealLocation({7, 7, 7}), (Vector3{10.0f, -10.0f, 10.0f}));
  EXPECT_EQ(KsrUnrealSpace::ToUnrealLocation({-7, -7, 0}), (Vector3{-10.0f, 10.0f, 0.0f}));
  EXPECT_EQ(KsrUnrealSpace::ToUnrealYawDegrees(0.0f), -90.0f);
  // The factor is the float 57.2957763671875, not the double 180/pi: pi radians land on
  // float(pi) * 57.2957763671875 - 90, not on 90.
  const float pi = 3.14159265358979f;
  const float expected = (pi * 57.2957763671875f) + -90.0f;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(KsrUnrealSpace::ToUnrealYawDegrees(pi)),
            std::bit_cast<std::uint32_t>(expected));
  // About 5639.58 degrees, so a caller that needs an angle within one turn has to reduce it.
  EXPECT_EQ(KsrUnrealSpace::ToUnrealYawDegrees(100.0f), 100.0f * 57.2957763671875f - 90.0f);  // not wrapped
}

TEST(DefsIds, RangesOfFormAndReferenceIds) {
  // Dynamic ids start at FF000000 and server-assigned references at FFF00000, both running to the
  // top of 32 bits, so every server-assigned id is dynamic as well. Under a signed comparison
  // 7FFFFFFF would wrongly pass as the larger number.
  EXPECT_TRUE(CorvaleFormIds::IsDynamic(0xFF000000u));
  EXPECT_TRUE(CorvaleFormIds::IsDynamic(0xFFFFFFFFu));
  EXPECT_FALSE(CorvaleFormIds::IsDynamic(0xFEFFFFFFu));
  EXPECT_FALSE(CorvaleFormIds::IsDynamic(0x000000FFu));
  EXPECT_TRUE(CorvaleRefIds::IsServerAssigned(0xFFF00000u));
  EXPECT_TRUE(CorvaleRefIds::IsServerAssigned(0xFFFFFFFFu));
  EXPECT_FALSE(CorvaleRefIds::IsServerAssigned(0xFFEFFFFFu));
  EXPECT_FALSE(CorvaleRefIds::IsServerAssigned(0x7FFFFFFFu));  // compared unsigned
  EXPECT_TRUE(CorvaleFormIds::IsDynamic(CorvaleRefIds::ServerAssignedFirst));
  EXPECT_EQ(CorvaleFormIds::Gold, 15u);
}

TEST(DefsIds, SeededFormTypes) {
  // The order is pinned along with the codes, since All is compared position by position.
  const std::vector<int> codes{32, 23, 31, 33, 20, 22, 27, 25, 39, 21, 40, 34, 38, 42, 19, 26};
  ASSERT_EQ(SeededFormTypes::All.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(static_cast<int>(SeededFormTypes::All[i]), codes[i]);
    EXPECT_TRUE(SeededFormTypes::IsSeeded(static_cast<FormType>(codes[i])));
  }
  EXPECT_FALSE(SeededFormTypes::IsSeeded(FormType::Door));
  EXPECT_TRUE(SeededFormTypes::IsSeeded(FormType::Light));
  EXPECT_FALSE(SeededFormTypes::IsSeeded(FormType::None));
  // Tries every value a one-byte FormType can hold. As the 16 distinct codes above are all seeded,
  // a total of 16 proves that no other one is.
  int seeded = 0;
  for (int t = 0; t < 256; ++t) seeded += SeededFormTypes::IsSeeded(static_cast<FormType>(t));
  EXPECT_EQ(seeded, 16);
}

// The numbers are the host game's codes and travel as they are: pin the ones that follow gaps
// and the ends of each run.
TEST(DefsIds, EnumerationCodes) {
  // Converted to int so that different enumerations fit into one table. MAX_VALUE is one past the
  // last code: CharacterAttribute ends at 32 and has 33, which is also where
  // CharacterSocialAttribute begins.
  const struct {
    int actual, expected;
  } cases[] = {
      {int(FormType::KSR4), 1},           {int(FormType::Apparatus), 19},
      {int(FormType::Creature), 36},      {int(FormType::SigilStone), 42},
      {int(FormType::REFR), 49},          {int(FormType::TOFT), 68},
      {int(AiPackageType::None), -1},     {int(AiPackageType::ExploreTravel), 0},
      {int(AiPackageType::MovementBlocked), 39},
      {int(AiProcedure::None), -1},       {int(AiProcedure::Done), 44},
      {int(AiProcedure::WaitForSpell), 34},
      {int(CharacterAttribute::Luck), 7}, {int(CharacterAttribute::Armorer), 12},
      {int(CharacterAttribute::Speechcraft), 32}, {int(CharacterAttribute::MAX_VALUE), 33},
      {int(CharacterSocialAttribute::Aggression), 33}, {int(CharacterSocialAttribute::MAX_VALUE), 40},
      {int(CharacterEffect::Blindness), 45}, {int(CharacterEffect::Silence), 49},
      {int(CharacterEffect::ResistWaterDamage), 71}, {int(CharacterEffect::MAX_VALUE), 72},
      {int(CharacterStateFlags::HasTorchEquipped), 256}, {int(SpellType::LeveledSpell), 9},
      {int(DifficultyTier::Master), 6},   {int(EnchantmentType::Apparel), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
  // Sizes are pinned beside the codes, because a changed underlying type would alter the width of
  // a stored value without changing any number.
  static_assert(sizeof(CharacterStateFlags) == 2 && sizeof(MagicEffectRange) == 4 &&
                sizeof(AiPackageType) == 4 && sizeof(SpellType) == 4 && sizeof(EnchantmentType) == 4 &&
                sizeof(AiIntentFlags) == 1 && sizeof(FormType) == 1);
}

// Reached takes the distance (reached - seq) modulo 65536 and holds below 32768. For 2 and 65534
// it is 4, so the wrapped number counts as reached; 32771 against 4 gives 32767 and passes, 32772
// gives 32768 and fails.
TEST(DefsIds, IntentSequenceWrapsAround) {
  EXPECT_EQ(AiIntentSequence::Next(0), 1);
  EXPECT_EQ(AiIntentSequence::Next(65535), 0);
  const struct {
    std::uint16_t reached, seq;
    bool result;
  } cases[] = {
      {5, 5, true},       {5, 6, false},     {2, 65534, true},     {32772, 4, false},
      {0, 65535, true},   {65535, 0, false}, {32771, 4, true},     {4, 32773, true},    {4, 32772, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AiIntentSequence::Reached(c.reached, c.seq), c.result) << c.reached << " " << c.seq;
}

// An id travels as four bytes, low byte first. The hash is the same 32 bits read as a signed
// number, so FFFFFFFF becomes -1.
TEST(DefsIds, FormIdWireFormAndEquality) {
  ByteWriter w;
  FormId(0x0001A2B3).Serialize(w);
  EXPECT_EQ(std::vector<std::uint8_t>(w.bytes().begin(), w.bytes().end()),
            (std::vector<std::uint8_t>{0xB3, 0xA2, 0x01, 0x00}));
  ByteReader r(w.bytes());
  FormId back;
  back.Deserialize(r);
  EXPECT_EQ(back, FormId(0x1A2B3));
  EXPECT_EQ(static_cast<std::uint32_t>(back), 0x1A2B3u);
  EXPECT_EQ(FormId(0xFFFFFFFFu).GetHashCode(), -1);

  // One byte short of an id: the read throws and leaves the old value 9 in place.
  const std::uint8_t shortData[3] = {1, 2, 3};
  ByteReader shortReader(shortData, sizeof shortData);
  FormId keep(9);
  EXPECT_THROW(keep.Deserialize(shortReader), Halyard::InvalidDataException);
  EXPECT_EQ(keep.Value, 9u);
}

TEST(DefsIds, ItemCatalogueStructure) {
  using Items::Items;
  EXPECT_EQ(Items::Gold, FormId(CorvaleFormIds::Gold));
  // The catalogue's data comes from the game's files, which this repository does not carry.
  EXPECT_TRUE(Items::Weapons::All().empty());
  // With an empty catalogue a lookup answers nullopt instead of throwing, both for all items and
  // within one group.
  EXPECT_EQ(Items::Find("SomeEditorId"), std::nullopt);
  EXPECT_EQ(Items::Books::Find("SomeEditorId"), std::nullopt);
}

}  // namespace
