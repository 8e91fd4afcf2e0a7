// The marker control: handles, the marker actor spawned in the pawn's world and set up through the
// blueprint's functions in their order, later changes carried by game-thread jobs, and markers of
// pawns that stop being tracked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/controls/MarkerControl.h"
#include "client/engine/ue/ObjectPins.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/EngineWorldFixture.h"
#include "tests/support/controls/FakeControls.h"

namespace {

namespace ue = hly::standin::ue;
using Keel::Control::MarkerControl;
using Keel::Control::MarkerStyleNative;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

// %g drops trailing zeros and keeps six significant digits, so 1.0 becomes "1" and 0.25f becomes
// "0.25". The tests compare whole log strings, and the values they compare are exact in binary, so
// widening a float to double adds no stray digits.
std::string MarkerNumberText(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Each blueprint function of the marker class is replaced by a lambda that reads the raw parameter
// block and logs one line to calls_. A test calls the control through block_, runs the queued jobs
// with Drain and compares the log, so both the order of calls and the parameter layout are
// checked.
class Markers : public hly::test::EngineWorldFixture {
 protected:
  void SetUp() override {
    EngineWorldFixture::SetUp();
    // Must be set before the control is built and bound: the control registers its callbacks in
    // those two steps, and the first test expects both types to be recorded. Keeping the callbacks
    // lets a test report a pawn's removal itself.
    spawns_.OnAddActorRemovedCallback = [this](Keel::Control::ActorTypeId type, Keel::Control::ActorRemovedCallback cb) {
      removedTypes_.push_back(static_cast<int>(type));
      removed_.push_back(std::move(cb));
    };
    control_.emplace(functions_, spawns_, jobs_);
    control_->GetNativeBinding(block_);
    UClass* actor = build_.Class(engine_, u"Actor", nullptr);
    UClass* worldClass = build_.Class(engine_, u"World", nullptr);
    world_ = build_.Object(worldClass, u"Level", build_.Package(u"/Game/Maps/Level"));
    // The pawn's outer is the level's world. A pawn built without an outer has no world, which the
    // failure cases use.
    pawn_ = build_.Object(build_.Class(engine_, u"VPairedPawn", actor), u"Pawn", world_);
    // Package and class name together must match the path the control looks up,
    // /Game/Mods/CorvaleMP/BP_PlayerMarker.BP_PlayerMarker_C.
    markerClass_ = build_.Class(build_.Package(u"/Game/Mods/CorvaleMP/BP_PlayerMarker"), u"BP_PlayerMarker_C", actor);
    // Describes all parameters of a function as one struct of the given byte size, so the lambdas
    // read fields by offset. A changed parameter layout needs both the size and the offsets
    // updated.
    auto block = [](const char16_t* name, std::int32_t size) {
      return ue::PropertySpec{name, ue::PropertyKind::Struct, 0, 1, nullptr, nullptr, ue::PropertyKind::Int32,
                              ue::PropertyKind::Int32, size};
    };
    // 16 bytes: the pawn pointer at 0 and an 8-byte FName at 8. NAME_None is logged as '' so that
    // a missing attach point is easy to compare.
    build_.Function(markerClass_, u"AttachToPawn", {block(u"Parms", 16)}, [this](UObject* self, void* p) {
      UObject* pawn = nullptr;
      RC::Unreal::FName name;
      std::memcpy(&pawn, p, 8);
      std::memcpy(&name, static_cast<std::uint8_t*>(p) + 8, 8);
      Note(self, "attach " + hly::U8(pawn->GetName()) + " '" + (name == RC::Unreal::NAME_None ? "" : hly::U8(name.ToString())) + "'");
    });
    // Layout of the 60 bytes: int32 at 0, four floats at 4 to 20, four bytes of padding so the
    // doubles start at 24, two doubles to 40, int32 at 40, four floats at 44 to 60. Only the first
    // and last float of each four are logged, enough to show a shifted block.
    build_.Function(markerClass_, u"SetStyle", {block(u"Parms", 60)}, [this](UObject* self, void* p) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      std::int32_t first = 0, second = 0;
      float quad[4], quad2[4];
      double pair[2];
      std::memcpy(&first, b, 4);
      std::memcpy(quad, b + 4, 16);
      std::memcpy(pair, b + 24, 16);
      std::memcpy(&second, b + 40, 4);
      std::memcpy(quad2, b + 44, 16);
      Note(self, "style " + std::to_string(first) + " " + MarkerNumberText(quad[0]) + "," + MarkerNumberText(quad[3]) + " " + MarkerNumberText(pair[0]) +
                     "," + MarkerNumberText(pair[1]) + " " + std::to_string(second) + " " + MarkerNumberText(quad2[0]) + "," + MarkerNumberText(quad2[3]));
    });
    // 32 bytes: a 16-byte FString read in place, then four floats at 16, of which the first and
    // last are logged.
    build_.Function(markerClass_, u"SetLabel", {block(u"Parms", 32)}, [this](UObject* self, void* p) {
      const auto* text = static_cast<const RC::Unreal::FString*>(p);
      float values[4];
      std::memcpy(values, static_cast<std::uint8_t*>(p) + 16, 16);
      Note(self, "label '" + hly::U8(text->GetCharArray()) + "' " + MarkerNumberText(values[0]) + "," + MarkerNumberText(values[3]));
    });
    // The raw byte is logged, not just zero or nonzero, so a test can see that the control turns 2
    // into 1.
    build_.Function(markerClass_, u"SetMarkerVisible", {block(u"Parms", 1)}, [this](UObject* self, void* p) {
      Note(self, "visible " + std::to_string(*static_cast<std::uint8_t*>(p)));
    });
    build_.Function(markerClass_, u"SetOpacity", {block(u"Parms", 4)}, [this](UObject* self, void* p) {
      float opacity;
      std::memcpy(&opacity, p, 4);
      Note(self, "opacity " + MarkerNumberText(opacity));
    });
    build_.Function(markerClass_, u"K2_DestroyActor", {}, [this](UObject* self, void*) {
      Note(self, "destroy");
      ue::DestroyObject(self);
    });
  }
  void TearDown() override {
    // Jobs still queued run while the control exists; the first test, for one, never drains. The
    // control then goes before the base fixture takes down the world it works in.
    jobs_.RunPending();
    control_.reset();
    EngineWorldFixture::TearDown();
  }
  void Note(UObject* marker, std::string what) { calls_.push_back(hly::U8(marker->GetName()) + " " + what); }
  // The fixed values 1.5 and 4.5 are the first and last of the four, so a label logs as "1.5,4.5".
  std::uint64_t Create(UObject* pawn, const char16_t* label, const MarkerStyleNative* style = nullptr,
                       const char16_t* attach = nullptr) {
    return block_.CreateMarker(block_.Context, pawn, label, 1.5f, 0, 0, 4.5f, style, attach);
  }
  // Clears the log first, so the result holds only what the jobs did in this call. Anything logged
  // earlier must be checked before calling it.
  std::vector<std::string> Drain() {
    calls_.clear();
    jobs_.RunPending();
    return calls_;
  }
  // The second integer is first + 1, so swapped fields show up: Style(3) logs as "style 3 0.25,1
  // 2.5,-3 4 0.5,0.75".
  static MarkerStyleNative Style(std::int32_t first) {
    return {first, {0.25f, 0, 0, 1}, {2.5f, -3}, first + 1, {0.5f, 0, 0, 0.75f}};
  }

  hly::test::FakeSpawnControl spawns_;
  std::vector<int> removedTypes_;
  std::vector<Keel::Control::ActorRemovedCallback> removed_;
  // Declaration order matters: functions_ is built from cache_, and control_ refers to functions_,
  // spawns_ and jobs_, so it comes after them and is destroyed before them.
  Brig::Unreal::ReflectionCache cache_;
  Brig::Unreal::UFunctionCaller functions_{cache_};
  Keel::Core::UeJobQueue jobs_;
  // Optional so that SetUp can build it after the spawn hook is set and TearDown can end it early.
  std::optional<MarkerControl> control_;
  MarkerControl::NativeBinding block_{};
  UObject* world_ = nullptr;
  UObject* pawn_ = nullptr;
  RC::Unreal::UClass* markerClass_ = nullptr;
  std::vector<std::string> calls_;
};

TEST_F(Markers, HandlesCountFromOneAndANullPawnUsesNone) {
  EXPECT_EQ(removedTypes_, (std::vector<int>{1, 4})) << "a removed callback for main characters and NPCs";
  // A null pawn gives 0 and uses up no number, so the next marker is still 1.
  EXPECT_EQ(Create(nullptr, u"Nobody"), 0u);
  EXPECT_EQ(Create(pawn_, u"First"), 1u);
  EXPECT_EQ(Create(pawn_, u"Second"), 2u);
  EXPECT_TRUE(calls_.empty()) << "nothing is shown before the game thread's jobs run";
}

TEST_F(Markers, TheMarkerActorIsSpawnedInThePawnsWorldAndSetUpInOrder) {
  Create(pawn_, u"Alda", nullptr, u"ignored without a style");
  const MarkerStyleNative style = Style(3);
  Create(pawn_, nullptr, &style, u"head");
  // Without a style there is no style call and the attach name is dropped, giving four calls
  // instead of five. A null label arrives as empty text, and a new marker starts visible with
  // opacity 1.
  EXPECT_EQ(Drain(), (std::vector<std::string>{
                         "BP_PlayerMarker_C_0 attach Pawn ''", "BP_PlayerMarker_C_0 label 'Alda' 1.5,4.5",
                         "BP_PlayerMarker_C_0 visible 1", "BP_PlayerMarker_C_0 opacity 1",
                         "BP_PlayerMarker_C_1 attach Pawn 'head'", "BP_PlayerMarker_C_1 style 3 0.25,1 2.5,-3 4 0.5,0.75",
                         "BP_PlayerMarker_C_1 label '' 1.5,4.5", "BP_PlayerMarker_C_1 visible 1",
                         "BP_PlayerMarker_C_1 opacity 1"}));
  const auto spawned = ue::SpawnedActors();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0]->GetOuter(), world_);
  EXPECT_EQ(Keel::Control::PinCount(spawned[0]), 1) << "pinned while the record holds it";
}

TEST_F(Markers, ChangesReachTheMarkerActorInJobs) {
  const MarkerStyleNative style = Style(1);
  const std::uint64_t handle = Create(pawn_, u"Alda", &style, u"head");
  // Gets the creation calls out of the way, so the checks below see only the changes.
  Drain();
  block_.SetMarkerText(block_.Context, handle, u"Brannoc", 2, 0, 0, 3);
  block_.SetMarkerVisible(block_.Context, handle, 2);
  block_.SetMarkerOpacity(block_.Context, handle, 0.5f);
  EXPECT_EQ(Drain(), (std::vector<std::string>{"BP_PlayerMarker_C_0 label 'Brannoc' 2,3", "BP_PlayerMarker_C_0 visible 1",
                                               "BP_PlayerMarker_C_0 opacity 0.5"}));
  const MarkerStyleNative other = Style(7);
  block_.SetMarkerStyle(block_.Context, handle, &other, u"head");
  EXPECT_EQ(Drain(), std::vector<std::string>{"BP_PlayerMarker_C_0 style 7 0.25,1 2.5,-3 8 0.5,0.75"})
      << "the same attach point: no new attach";
  // When the attach name changes, the style goes first and the attach follows, the reverse of the
  // order at creation.
  block_.SetMarkerStyle(block_.Context, handle, &other, u"feet");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"BP_PlayerMarker_C_0 style 7 0.25,1 2.5,-3 8 0.5,0.75",
                                               "BP_PlayerMarker_C_0 attach Pawn 'feet'"}));
  // With a null style the new attach name is ignored too, not applied on its own.
  block_.SetMarkerStyle(block_.Context, handle, nullptr, u"hands");
  block_.SetMarkerText(block_.Context, 99, u"nobody", 0, 0, 0, 0);
  EXPECT_TRUE(Drain().empty()) << "a null style and an unknown handle change nothing";
}

TEST_F(Markers, DestroyingTwiceDestroysOnceAndLaterChangesPostNothing) {
  const std::uint64_t handle = Create(pawn_, u"Alda");
  Drain();
  // Taken before the destroy so that the pin count can still be checked afterwards.
  UObject* marker = ue::SpawnedActors().at(0);
  block_.DestroyMarker(block_.Context, handle);
  // Called before any job has run, so the second call must be harmless while the first destroy is
  // still queued.
  block_.DestroyMarker(block_.Context, handle);
  EXPECT_EQ(Drain(), std::vector<std::string>{"BP_PlayerMarker_C_0 destroy"});
  EXPECT_EQ(Keel::Control::PinCount(marker), 0);
  block_.SetMarkerText(block_.Context, handle, u"late", 0, 0, 0, 0);
  block_.SetMarkerVisible(block_.Context, handle, 0);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(Markers, AMarkerThatCouldNotBeShownKeepsItsRecordAndShowsNothing) {
  struct Case {
    const char* name;
    bool noWorld;
    bool spawnFails;
    bool noClass;
    std::string error;
  };
  // The missing class comes last because that case destroys markerClass_ for the rest of the test.
  // The handles in the messages show that a failed marker still takes a number: 1 for the failed
  // spawn, 2 for the missing world.
  const Case cases[] = {
      {"spawning fails", false, true, false, "4|[MarkerControl] SpawnActor failed for marker (handle 1)."},
      {"the pawn has no world", true, false, false, "4|[MarkerControl] Pawn has no world (handle 2)."},
      {"no marker class", false, false, true,
       "4|[MarkerControl] Could not resolve marker actor class /Game/Mods/CorvaleMP/BP_PlayerMarker.BP_PlayerMarker_C"},
  };
  UObject* homeless = build_.Object(pawn_->GetClass(), u"Homeless");
  for (const Case& c : cases) {
    if (c.spawnFails) ue::FailSpawns(1);
    if (c.noClass) {
      reinterpret_cast<std::uint8_t*>(markerClass_)[0xB] |= 0x20;
      ue::DestroyObject(markerClass_);
    }
    const std::uint64_t handle = Create(c.noWorld ? homeless : pawn_, u"Alda");
    // Cleared after the create call, so the last line checked below was logged by the jobs.
    ClearLines();
    EXPECT_TRUE(Drain().empty()) << c.name;
    EXPECT_EQ(Lines().back(), c.error) << c.name;
    block_.SetMarkerText(block_.Context, handle, u"stored", 0, 0, 0, 0);
    block_.SetMarkerVisible(block_.Context, handle, 1);
    EXPECT_TRUE(Drain().empty()) << c.name << ": stored, never shown";
  }
  EXPECT_TRUE(ue::SpawnedActors().empty());
}

TEST_F(Markers, APawnThatStopsBeingTrackedTakesItsMarkersAlong) {
  const std::uint64_t first = Create(pawn_, u"Alda");
  const std::uint64_t second = Create(pawn_, u"Alda again");
  UObject* other = build_.Object(pawn_->GetClass(), u"Other", world_);
  Create(other, u"Brannoc");
  Drain();
  const auto spawned = ue::SpawnedActors();
  ASSERT_EQ(spawned.size(), 3u);
  calls_.clear();
  // The callbacks destroy the markers at once, not through a job: calls_ is checked without a
  // Drain. Both callbacks get the same pawn, yet each marker is destroyed only once.
  for (auto& removed : removed_) removed(pawn_, 0, true);  // both types' callbacks see the pawn
  std::sort(calls_.begin(), calls_.end());  // records in no particular order
  EXPECT_EQ(calls_, (std::vector<std::string>{"BP_PlayerMarker_C_0 destroy", "BP_PlayerMarker_C_1 destroy"}));
  EXPECT_EQ(Keel::Control::PinCount(spawned[0]), 0);
  EXPECT_EQ(Keel::Control::PinCount(spawned[2]), 1) << "another pawn's marker stays";
  block_.SetMarkerText(block_.Context, first, u"late", 0, 0, 0, 0);
  block_.SetMarkerOpacity(block_.Context, second, 0.2f);
  EXPECT_TRUE(Drain().empty());
  // Destroying a handle whose actor went with its pawn is allowed, and later changes to it still
  // do nothing.
  block_.DestroyMarker(block_.Context, first);
  Drain();
  block_.SetMarkerText(block_.Context, first, u"gone", 0, 0, 0, 0);
  EXPECT_TRUE(Drain().empty());

  // A pawn already pending destruction when it stops being tracked still takes its marker along.
  calls_.clear();
  ue::DestroyObject(other);
  for (auto& removed : removed_) removed(other, 0, true);
  EXPECT_EQ(calls_, std::vector<std::string>{"BP_PlayerMarker_C_2 destroy"});
  EXPECT_EQ(Keel::Control::PinCount(spawned[2]), 0);
}

TEST_F(Markers, APawnGoneBeforeTheSpawnNeverGetsAMarker) {
  UObject* doomed = build_.Object(pawn_->GetClass(), u"Doomed", world_);
  // The handle is given out before the job runs, so the pawn can vanish in between and the job has
  // to check it again.
  const std::uint64_t handle = Create(doomed, u"Alda");
  reinterpret_cast<std::uint8_t*>(doomed)[0xB] |= 0x20;
  ue::DestroyObject(doomed);
  EXPECT_TRUE(Drain().empty());
  // Unlike a failed spawn or a missing world, a pawn that is gone is a normal case and logs
  // nothing.
  EXPECT_TRUE(Lines().empty());
  block_.SetMarkerVisible(block_.Context, handle, 1);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(ue::SpawnedActors().empty());
}

}  // namespace
