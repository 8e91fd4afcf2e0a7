// The creations and deletions waiting for a reader far behind: what each costs it, and that the
// table stays right once what was sent is let go.
#include <gtest/gtest.h>

#include "server/relay/waiting_entities.hpp"

namespace Halyard::Relay::Testing {
namespace {

using Kind = WaitingEntities::Kind;
const PlayerId kReader(5);
// Handles built on a null pointer with distinct ids: these tests need two scopes to tell apart,
// not a world behind them.
const Ecs::Entity kArea(nullptr, 1, 1);
const Ecs::Entity kCell(nullptr, 2, 1);

NetworkId idOf(std::uint32_t n) { return NetworkId(n, PlayerId(1)); }

// Gone entries are included, so the expected lists pin each entry's position as well as what is
// still to be sent.
std::vector<Kind> kinds(const WaitingEntities& w) {
  std::vector<Kind> out;
  for (const auto& e : w.Next(kReader)) out.push_back(e.kind);
  return out;
}

TEST(WaitingEntities, EachEntityCostsTheReaderWhatItWillHear) {
  struct Case {
    const char* name;
    void (*record)(WaitingEntities&);
    std::vector<Kind> left;
  };
  const Case cases[] = {
      {"made and gone meanwhile: nothing",
       [](WaitingEntities& w) {
         w.Created(kReader, idOf(1), 10, 1, kArea);
         w.Deleted(kReader, idOf(1));
       },
       {}},
      {"a known entity's deletion: one entry",
       [](WaitingEntities& w) { w.Deleted(kReader, idOf(1)); },
       {Kind::Deletion}},
      {"made again under its network id: the newer creation",
       [](WaitingEntities& w) {
         // The second creation does not overwrite the first in place: the first entry turns Gone
         // and the newer one is appended, hence two entries for one id.
         w.Created(kReader, idOf(1), 10, 1, kArea);
         w.Created(kReader, idOf(1), 11, 1, kArea);
       },
       {Kind::Gone, Kind::Creation}},
      {"a known entity deleted and its id made again: deletion first",
       [](WaitingEntities& w) {
         w.Deleted(kReader, idOf(1));
         w.Created(kReader, idOf(1), 11, 1, kArea);
       },
       {Kind::Deletion, Kind::Creation}},
      {"the reader left a scope: its creations there go, deletions stay",
       [](WaitingEntities& w) {
         w.Created(kReader, idOf(1), 10, 1, kArea);
         w.Created(kReader, idOf(2), 11, 1, kCell);
         w.Deleted(kReader, idOf(3));
         // Only the creation recorded under kArea turns Gone. The one in kCell and the deletion,
         // which carries no scope, keep their places.
         w.LeftScope(kReader, kArea);
       },
       {Kind::Gone, Kind::Creation, Kind::Deletion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingEntities w;
    c.record(w);
    EXPECT_EQ(kinds(w), c.left);
    // Count leaves out Gone entries: the last case has three entries but a count of 2.
    const auto live = static_cast<std::size_t>(std::count_if(c.left.begin(), c.left.end(), [](Kind k) { return k != Kind::Gone; }));
    EXPECT_EQ(w.Count(kReader), live);
    EXPECT_EQ(w.Waiting(kReader), live > 0);
    // Consume takes a number of entries, Gone ones included. Passing the live count of 2 in the
    // last case would leave the deletion waiting.
    w.Consume(kReader, c.left.size());
    EXPECT_FALSE(w.Waiting(kReader));
  }
}

TEST(WaitingEntities, ACreationStillWaitingIsFoundAfterWhatWasSentIsLetGo) {
  WaitingEntities w;
  // Ids run in step with positions, so after 2,000 are consumed id n sits at index n - 2,001:
  // 2,500 is at 499 and 2,499 at 498.
  for (std::uint32_t i = 1; i <= 3'000; ++i) w.Created(kReader, idOf(i), static_cast<std::int32_t>(i), 1, kArea);
  w.Consume(kReader, 2'000);
  // An assertion that stops the test, since the fixed indexes below would run past a shorter list.
  ASSERT_EQ(w.Next(kReader).size(), 1'000u) << "what was sent is let go";
  // Id 1,500 was among the consumed entries, so it must no longer be found, while 2,500 must be
  // found at its shifted position.
  EXPECT_FALSE(w.CreationWaits(kReader, idOf(1'500)));
  EXPECT_TRUE(w.CreationWaits(kReader, idOf(2'500)));
  // The deletion cancels that very entry.
  w.Deleted(kReader, idOf(2'500));
  // One of the 1,000 remaining entries is now Gone. It still occupies index 499, so its neighbour
  // at 498 is untouched.
  EXPECT_EQ(w.Count(kReader), 999u);
  EXPECT_EQ(w.Next(kReader)[499].kind, Kind::Gone);
  EXPECT_EQ(w.Next(kReader)[498].netId, idOf(2'499));
  EXPECT_EQ(w.Next(kReader)[498].kind, Kind::Creation);
  // All 1,000 entries are consumed, not 999, because the Gone one still takes a place.
  w.Consume(kReader, 1'000);
  EXPECT_FALSE(w.Waiting(kReader));
}

}  // namespace
}  // namespace Halyard::Relay::Testing
