#include <gtest/gtest.h>

#include <Windows.h>
#include <dlfcn.h>

#include <bit>
#include <chrono>
#include <fstream>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/SaveLoad.h"
#include "client/plugin/DependencyContainer.h"
#include "client/core/snippets/SnippetRunner.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/snippets/agent/EngineCalls.h"
#include "client/snippets/agent/WorldReaders.h"
#include "hly/standin/ue4ss.h"
#include "hly/standin/nativehost.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/controls/FakeControls.h"
#include "tests/support/game/FakeConsole.h"
#include "tests/support/game/FakeGameTexts.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/FakeKsrEngine.h"
#include "tests/support/game/ksr/KsrThread.h"
#include "tests/support/managed/FakeManagedClient.h"
#include "tests/support/sandbox/Sandbox.h"

namespace world_readers_test {

using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using hly::test::KsrCalls;
using namespace Keel::GameAgent;
namespace ue = hly::standin::ue;

constexpr std::uint64_t kGetReferenceWorldSpace = 0x6580940;

// The engine functions the fake leaves to its users: the exterior cell by grid, a reference's world
// space and the dead test, answered from this file's tables.
struct Tables {
  // Keyed by world space and grid position. A position without an entry is answered with null, as
  // for a cell that is not there.
  std::map<std::tuple<const void*, std::int32_t, std::int32_t>, void*> exteriors;
  // Each grid position asked for, in call order and including those without a cell, so a test can
  // check the exact walk.
  std::vector<std::pair<std::int32_t, std::int32_t>> lookups;
  std::map<const void*, void*> worldSpaceOf;
  std::map<const void*, bool> dead;
  // The console lines the script engine ran, on which thread; a load the last one asked for.
  std::vector<std::pair<std::string, std::thread::id>> scriptLines;
  bool loadRequested = false;
  std::vector<std::u16string> quickLoads;
};
Tables* g_tables = nullptr;

// The script engine running a console line: "lines N" prints N lines, "coc X" prints one and asks
// for a load. The game takes the command string over and frees it.
void GAME_CALL RunScriptLine(std::uint64_t, std::uint64_t, std::uint8_t* command) {
  // The command is a string object of 32 bytes: 16 bytes that hold either the text or a pointer to
  // it, then the length at 16 and the capacity at 24. A capacity of up to 15 means the text is
  // stored inline.
  std::uint64_t length, capacity;
  std::memcpy(&length, command + 16, 8);
  std::memcpy(&capacity, command + 24, 8);
  char* heap = nullptr;
  std::memcpy(&heap, command, 8);
  const std::string line(capacity <= 15 ? reinterpret_cast<char*>(command) : heap, length);
  g_tables->scriptLines.emplace_back(line, std::this_thread::get_id());
  using Print = void GAME_CALL(const char*, ...);
  // Printing goes through the function's address in the image and not to a local buffer, so a hook
  // installed at that address sees the lines.
  auto* print = reinterpret_cast<Print*>(Keel::Core::g_GameBase + hly::test::FakeConsole::kConsolePrint);
  if (line.rfind("lines ", 0) == 0) {
    for (int i = 1, n = std::stoi(line.substr(6)); i <= n; ++i) print("line %d", i);
  } else if (line.rfind("coc ", 0) == 0) {
    print("Loading %s", line.c_str() + 4);
    // Only notes the wish for a load. The test's own callback decides when the load starts and
    // ends.
    g_tables->loadRequested = true;
  }
  // The heap block exists only when the text was not inline, and it goes before the string object
  // that owned it. The line was copied above, so nothing here still points into either.
  if (capacity > 15) RC::Unreal::FMemory::Free(heap);
  RC::Unreal::FMemory::Free(command);
}
std::uint64_t GAME_CALL ConsoleStub(void*, void*, void*, void*) { return 0; }
void* GAME_CALL QuickLoad(void*, void* name) {
  // Keeps the save name as the load request and returns null. Entering gameplay is simulated by
  // the test.
  g_tables->quickLoads.emplace_back(static_cast<RC::Unreal::FString*>(name)->GetCharArray());
  return nullptr;
}

void* GAME_CALL LookupExteriorCell(void* space, std::int32_t x, std::int32_t y) {
  FakeKsrEngine::Current()->Record(Keel::Game::Offsets::LookupExteriorCell);
  // Noted before the search, so misses are part of the recorded walk as well.
  g_tables->lookups.emplace_back(x, y);
  const auto it = g_tables->exteriors.find({space, x, y});
  return it == g_tables->exteriors.end() ? nullptr : it->second;
}
void* GAME_CALL ReferenceWorldSpace(void* reference) {
  FakeKsrEngine::Current()->Record(kGetReferenceWorldSpace);
  const auto it = g_tables->worldSpaceOf.find(reference);
  return it == g_tables->worldSpaceOf.end() ? nullptr : it->second;
}
std::int32_t GAME_CALL NoMenuOpen() { return 0; }
std::uint8_t GAME_CALL IsDead(void* actor, std::int32_t) {
  // The dead test is the actor's virtual function 108, and 108 * 8 = 864 = 0x360 is its byte
  // offset in the table. Calls are recorded under that offset because there is no fixed image
  // address for it.
  FakeKsrEngine::Current()->Record(0x360);
  // An actor the test did not mention is added to the map as false, so actors are alive unless
  // marked otherwise.
  return g_tables->dead[actor] ? 1 : 0;
}

class WorldReaders : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // A UE4SS world too, for the snippets that turn the view and hold auto-move; its object array
    // lives in the image, where the liveness checks read it.
    ue::Reset();
    ue::SetGameThread();
    image_.ObjectArrayBlock();
    g_tables = &tables_;
    engine_.SetActorVirtual(108, reinterpret_cast<const void*>(&IsDead));
    engine_.Install();
    engine_.InstallLevelFunction();  // the root's scaling control samples the player's level
    engine_.InstallMenus();  // the root's pickpocket control watches the menus every engine tick
    image_.Function(Keel::Game::Offsets::LookupExteriorCell, reinterpret_cast<const void*>(&LookupExteriorCell));
    image_.Function(kGetReferenceWorldSpace, reinterpret_cast<const void*>(&ReferenceWorldSpace));
    image_.Function(0x65699F0, reinterpret_cast<const void*>(&NoMenuOpen));
    hly::test::FakeGameTexts::Install(image_);  // display names are the game's texts
    hly::test::FakeConsole::Install(image_, false);
    image_.Function(Keel::Game::Offsets::ExecuteCommandThroughScript, reinterpret_cast<const void*>(&RunScriptLine));
    image_.Function(Keel::Game::Offsets::ProcessConsoleExec, reinterpret_cast<const void*>(&ConsoleStub));
    image_.Function(Keel::Game::Offsets::ConsoleSetState, reinterpret_cast<const void*>(&ConsoleStub));
    image_.Function(Keel::Game::Offsets::UnrealQuickLoadGame, reinterpret_cast<const void*>(&QuickLoad));
    image_.Seal();
    Keel::Core::RecordGameModule();
    // Learns the id of the thread that KsrCalls runs on. Each later thread check compares with
    // this value.
    ksr_.Run([this] { ksrThread_ = std::this_thread::get_id(); });
    space_ = engine_.AddWorldSpace(0x3C, "Plains");
    SetText(space_, "WorldPlains");
  }
  void TearDown() override {
    ue::Reset();
    // Lookups remembered from this test's image would be wrong in the next one, so both sets are
    // dropped here together with the game base.
    Keel::GameAgent::ForgetEngineCallLookupsForTesting();
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    Keel::Core::g_GameBase = 0;
    g_tables = nullptr;
    ClientFixture::TearDown();
  }

  // A text field as the engine keeps it: a pointer and a 16-bit length.
  void SetText(void* object, const std::string& text, std::size_t pointer = 0x38, std::size_t length = 0x40) {
    // The engine object keeps only a pointer to the characters. A deque does not move its elements
    // when it grows at the end, so earlier pointers stay valid; a vector would move short strings
    // along with their inline text.
    const std::string& kept = texts_.emplace_back(text);
    FakeKsrEngine::Write<const char*>(object, pointer, kept.c_str());
    FakeKsrEngine::Write<std::uint16_t>(object, length, static_cast<std::uint16_t>(kept.size()));
  }
  void* Exterior(std::uint32_t id, std::int32_t x, std::int32_t y, const std::string& name = {}) {
    void* cell = engine_.AddCell(id, false, x, y);
    FakeKsrEngine::SetCellWorldSpace(cell, space_);
    if (!name.empty()) SetText(cell, name);
    tables_.exteriors[{space_, x, y}] = cell;
    return cell;
  }
  void* Interior(std::uint32_t id, const std::string& name, const std::string& editorName) {
    void* cell = engine_.AddCell(id, true);
    // An interior belongs to no world space, so the pointer that Exterior fills in is cleared
    // here.
    FakeKsrEngine::Write<void*>(cell, 0xA0, nullptr);
    SetText(cell, name);
    // The editor name sits in a linked list of typed entries: type at 0x08, next at 0x10, text at
    // 0x18 with its length at 0x20. The wanted entry has type 0x0A and is put behind one of type
    // 0x0B, so a reader that takes the first entry fails. The reference stays valid across the
    // next emplace_back because a deque keeps its elements in place.
    auto& entry = blocks_.emplace_back(0x28, 0);
    entry[0x08] = 0x0A;
    SetText(entry.data(), editorName, 0x18, 0x20);
    auto& other = blocks_.emplace_back(0x28, 0);  // an entry of another type first
    other[0x08] = 0x0B;
    FakeKsrEngine::Write<void*>(other.data(), 0x10, entry.data());
    FakeKsrEngine::Write<void*>(cell, 0x88, other.data());
    return cell;
  }
  // Prepends nothing: appends the reference to the cell's list, so the list order is the order of adding.
  void Place(void* reference, void* cell, Point at, float heading = 0) {
    // The parent cell and the cell's own list are separate facts in the engine's memory, so both
    // are written: the pointer here, the list entry below.
    FakeKsrEngine::Write<void*>(reference, 0x80, cell);
    FakeKsrEngine::Write<float>(reference, 0x60, heading);
    FakeKsrEngine::Write<float>(reference, 0x64, at.X);
    FakeKsrEngine::Write<float>(reference, 0x68, at.Y);
    FakeKsrEngine::Write<float>(reference, 0x6C, at.Z);
    auto& entry = blocks_.emplace_back(0x10, 0);
    FakeKsrEngine::Write<void*>(entry.data(), 0, reference);
    // Finds the first empty link. For the first reference that is the cell's pointer at 0xB8, for
    // the second the next pointer at 0x08 of the first entry, and so on.
    std::size_t slot = 0xB8;
    void* holder = cell;
    while (FakeKsrEngine::Read<void*>(holder, slot) != nullptr) {
      holder = FakeKsrEngine::Read<void*>(holder, slot);
      slot = 0x08;
    }
    FakeKsrEngine::Write<void*>(holder, slot, entry.data());
  }
  void* Object(std::uint32_t id, std::uint8_t type, const std::string& name, void* cell, Point at) {
    // The base form gets the reference's id plus 0x100000, for example 0x100500 for 0x500. The two
    // ids must differ, and one test looks the base form up by that sum.
    void* reference = engine_.AddReference(id, engine_.AddBaseForm(id + 0x100000, type, name), cell);
    Place(reference, cell, at);
    return reference;
  }
  void* Player(void* cell, Point at, float heading = 0) {
    void* player = engine_.AddActor(0x14, engine_.AddBaseForm(0x7, FakeKsrEngine::kTypeNpc, "Player"));
    Place(player, cell, at, heading);
    engine_.SetPlayer(player);
    return player;
  }
  // Runs a read on the engine thread and hands its result back to the test thread. Afterwards it
  // checks every engine call recorded so far, not just those of this read, so a call from a wrong
  // thread is reported by the next read too. The result type needs a default constructor.
  template <class F>
  auto OnEngineThread(F read) {
    decltype(read()) result;
    ksr_.Run([&] { result = read(); });
    for (const auto& [function, thread] : engine_.Calls()) EXPECT_EQ(thread, ksrThread_) << std::hex << function;
    return result;
  }

  Tables tables_;
  // Declared before engine_, which is constructed from it.
  GameImageBuilder image_{GameImageBuilder::DefaultPlacement()};
  FakeKsrEngine engine_{image_};
  KsrCalls ksr_;
  std::thread::id ksrThread_;
  void* space_ = nullptr;
  std::deque<std::string> texts_;
  // Raw memory for list entries, extras and grid nodes. The fake engine holds plain pointers into
  // these blocks, so they have to live as long as the test and must not move.
  std::deque<std::vector<std::uint8_t>> blocks_;
};

// Flattens each object into one line so that a whole snapshot can be compared at once: form id in
// decimal, kind as a number, quoted name, then "dead" or the door's destination as editor
// name/name/world. Empty parts stay empty, as in "-> //WorldPlains outside".
std::vector<std::string> Described(const WorldSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const NearbyObject& o : snapshot.Objects) {
    std::string line = std::to_string(o.FormId) + " " + std::to_string(static_cast<int>(o.Kind)) + " '" + o.Name + "'";
    if (o.Dead) line += " dead";
    if (o.Destination) {
      line += " -> " + o.Destination->EditorName + "/" + o.Destination->Name + "/" + o.Destination->WorldName +
              (o.Destination->Interior ? " inside" : " outside");
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(WorldReaders, ExteriorSnapshotWalksNineCellsAndKeepsDoorsAtAnyDistance) {
  EXPECT_FALSE(OnEngineThread([] { return ReadWorldSnapshot(3500); }).has_value()) << "no player";
  void* here = Exterior(0x100, 1, -1, "CellHere");
  void* east = Exterior(0x101, 2, -1);
  void* far = Exterior(0x102, 0, -2);
  const Point at{4096, -0.5f, 0};  // on the boundary: grid x 1; just below 0: grid y -1
  void* player = Player(here, at, 1.5f);
  EXPECT_TRUE(OnEngineThread([] { return ReadWorldSnapshot(3500); })->Objects.empty()) << "the player is not listed";

  void* inn = Interior(0x200, "InnCell", "InnEditor");
  // Stands 10000 units away, far outside the radius of 3500, and has no name. Doors are kept
  // despite both.
  void* door = Object(1, 24, "", far, {4096 + 10000, 0, 0});
  void* inside = engine_.AddReference(0x300, engine_.AddBaseForm(0x301, 24), inn);
  // The door's extra of type 0x32 leads to a block whose first pointer is the reference on the
  // other side. The destination is read from the cell of that reference.
  auto& teleport = blocks_.emplace_back(8, 0);
  FakeKsrEngine::Write<void*>(teleport.data(), 0, inside);
  engine_.AddExtra(door, 0x32, teleport.data());
  void* gate = Object(2, 24, "GateDoor", east, {9000, 0, 0});
  // The reference beyond the gate has no cell, so the engine's world space function is the only
  // source for its destination. The expected line therefore has a world name and no cell names.
  void* nowhere = engine_.AddReference(0x302, engine_.AddBaseForm(0x303, 24), nullptr);
  tables_.worldSpaceOf[nowhere] = space_;
  auto& outward = blocks_.emplace_back(8, 0);
  FakeKsrEngine::Write<void*>(outward.data(), 0, nowhere);
  engine_.AddExtra(gate, 0x32, outward.data());
  // The radius includes its edge: exactly 3500 units away is listed and 3501 is not.
  Object(3, 19, "Near Item", here, {4096 + 3500, -0.5f, 0});
  Object(4, 19, "Far Item", here, {4096 + 3501, -0.5f, 0});
  // Distance is measured in x and y alone. This item is about 100 units away on the plane and
  // stays in the list despite its height of 100000.
  Object(5, 40, "High Item", east, {4096, 100, 100000});
  Object(6, 23, "", here, {4100, 0, 0});  // a nameless container
  // It has a name and is near, but type 26 has no kind in the snapshot, so it is left out.
  Object(7, 26, "Unlisted Type", here, {4100, 0, 0});
  // Either of these two flag bits hides a reference. The second case shows that doors are no
  // exception.
  FakeKsrEngine::Write<std::uint16_t>(Object(8, 19, "Flagged", here, {4100, 0, 0}), 0x0C, 0x0020);
  FakeKsrEngine::Write<std::uint16_t>(Object(9, 24, "Hidden Door", here, {4100, 0, 0}), 0x0C, 0x0800);
  void* wolf = engine_.AddActor(10, engine_.AddBaseForm(0x10000A, FakeKsrEngine::kTypeCreature, "Wolf"));
  Place(wolf, here, {4200, 0, 0});
  tables_.dead[wolf] = true;
  void* guard = engine_.AddActor(11, engine_.AddBaseForm(0x10000B, FakeKsrEngine::kTypeNpc, "Guard"));
  Place(guard, far, {4200, -100, 0});
  Object(12, 18, "Lever", here, {4096, -0.5f, 0});
  (void)player;

  // The snapshot taken above, before the objects were added, already walked the cells. Its entries
  // have to go before the exact order is compared.
  tables_.lookups.clear();
  const auto snapshot = OnEngineThread([] { return ReadWorldSnapshot(3500); });
  ASSERT_TRUE(snapshot.has_value());
  // The player's cell is (1, -1), so x runs from 0 to 2 and, within each x, y runs from -2 to 0.
  // Positions without a cell are asked for too.
  EXPECT_EQ(tables_.lookups, (std::vector<std::pair<std::int32_t, std::int32_t>>{
                                 {0, -2}, {0, -1}, {0, 0}, {1, -2}, {1, -1}, {1, 0}, {2, -2}, {2, -1}, {2, 0}}));
  EXPECT_FLOAT_EQ(snapshot->Heading, 1.5f);
  EXPECT_EQ(snapshot->Cell.Name, "CellHere");
  EXPECT_EQ(snapshot->Cell.WorldName, "WorldPlains");
  EXPECT_FALSE(snapshot->Cell.Interior);
  EXPECT_EQ(std::make_pair(snapshot->Cell.GridX, snapshot->Cell.GridY), std::make_pair(1, -1));
  // Follows the walk and then each cell's list: (0, -2) gives 1 and 11, (1, -1) gives 3, 10 and
  // 12, and (2, -1) gives 2 and 5. Nothing is sorted by distance.
  EXPECT_EQ(Described(*snapshot), (std::vector<std::string>{"1 0 '' -> InnEditor/InnCell/ inside",
                                                             "11 1 'Guard'",
                                                             "3 4 'Near Item'",
                                                             "10 2 'Wolf' dead",
                                                             "12 5 'Lever'",
                                                             "2 0 'GateDoor' -> //WorldPlains outside",
                                                             "5 4 'High Item'"}));

  // With a radius of 0 the edge still counts, so the lever at distance 0 stays in the list next to
  // the doors.
  const auto doorsOnly = OnEngineThread([] { return ReadWorldSnapshot(0); });
  EXPECT_EQ(Described(*doorsOnly), (std::vector<std::string>{"1 0 '' -> InnEditor/InnCell/ inside", "12 5 'Lever'",
                                                              "2 0 'GateDoor' -> //WorldPlains outside"}))
      << "doors, and what stands exactly at the player's x and y";
}

TEST_F(WorldReaders, InteriorReadsTheParentCellOnly) {
  void* inn = Interior(0x200, "InnCell", "InnEditor");
  Player(inn, {10, 20, 30});
  Object(1, 21, "Cup", inn, {15, 20, 30});
  const auto snapshot = OnEngineThread([] { return ReadWorldSnapshot(3500); });
  ASSERT_TRUE(snapshot.has_value());
  // An interior has no grid around it, so no neighbour may be asked for. The grid position below
  // is then reported as 0, 0.
  EXPECT_TRUE(tables_.lookups.empty());
  EXPECT_TRUE(snapshot->Cell.Interior);
  EXPECT_EQ(snapshot->Cell.EditorName, "InnEditor");
  EXPECT_EQ(snapshot->Cell.WorldName, "");
  EXPECT_EQ(std::make_pair(snapshot->Cell.GridX, snapshot->Cell.GridY), std::make_pair(0, 0));
  EXPECT_EQ(Described(*snapshot), std::vector<std::string>{"1 4 'Cup'"});
  const auto point = OnEngineThread([] { return ReadPlayerPoint(); });
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(std::make_tuple(point->X, point->Y, point->Z), std::make_tuple(10.0f, 20.0f, 30.0f));
}

TEST_F(WorldReaders, CharactersArePuppetReferencesWithoutSkippedFlags) {
  void* here = Exterior(0x100, 0, 0);
  void* west = Exterior(0x101, -1, 0);
  Player(here, {100, 100, 0});
  // Puppets are recognised by the id of their base form. The object added further down has the
  // same type and another base, and must not be taken for one.
  void* puppetBase = engine_.AddBaseForm(PuppetBaseFormId, FakeKsrEngine::kTypeNpc, "Puppet");
  void* one = engine_.AddActor(0x900, puppetBase);
  // Placed in the neighbouring cell to show that characters are gathered from the walked cells and
  // not just from the player's own.
  Place(one, west, {-50, 10, 5}, 0.25f);
  void* hidden = engine_.AddActor(0x901, puppetBase);
  Place(hidden, here, {0, 0, 0});
  FakeKsrEngine::Write<std::uint16_t>(hidden, 0x0C, 0x0800);
  Object(0x902, FakeKsrEngine::kTypeNpc, "Not A Puppet", here, {0, 0, 0});
  const auto read = OnEngineThread([] { return ReadCharacters(); });
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->Characters.size(), 1u);
  EXPECT_EQ(read->Characters[0].FormId, 0x900u);
  EXPECT_FLOAT_EQ(read->Characters[0].X, -50);
  EXPECT_FLOAT_EQ(read->Characters[0].Heading, 0.25f);
}

TEST_F(WorldReaders, PathGridNodesOfTheWalkedCellsBecomeOneGrid) {
  // Without a player the read is not valid at all. The check after the cells are made is a
  // different case: there is a player, but no walked cell has a grid.
  EXPECT_FALSE(OnEngineThread([] { return ReadPathGrid(); }).Valid);
  void* here = Exterior(0x100, 0, 0);
  void* north = Exterior(0x101, 0, 1);
  Player(here, {0, 0, 0});
  EXPECT_FALSE(OnEngineThread([] { return ReadPathGrid(); }).HasGrid) << "cells without path grids";

  // Nodes {x +0x20, y +0x24, z +0x28, links +0x30}; links {node, next}, ended by an entry without a node.
  auto node = [this](float x) {
    auto& block = blocks_.emplace_back(0x40, 0);
    FakeKsrEngine::Write<float>(block.data(), 0x20, x);
    return block.data();
  };
  // Chains link entries from the node's pointer at 0x30 on, each entry continuing at 0x08. A null
  // target still makes an entry, which is how the test writes an early end into a list.
  auto link = [this](std::uint8_t* from, std::vector<void*> targets) {
    std::size_t slot = 0x30;
    std::uint8_t* holder = from;
    for (void* target : targets) {
      auto& entry = blocks_.emplace_back(0x10, 0);
      FakeKsrEngine::Write<void*>(entry.data(), 0, target);
      FakeKsrEngine::Write<void*>(holder, slot, entry.data());
      holder = entry.data();
      slot = 0x08;
    }
  };
  // Follows the engine's path from a cell to its nodes: the cell's pointer at 0xB0 leads to the
  // path grid, its pointer at 0x48 to a list, and that holds the node array at 0x08 and a 16-bit
  // count at 0x14.
  auto grid = [this](void* cell, std::vector<std::uint8_t*> nodes) {
    auto& array = blocks_.emplace_back(8 * nodes.size(), 0);
    std::memcpy(array.data(), nodes.data(), 8 * nodes.size());
    auto& list = blocks_.emplace_back(0x18, 0);
    FakeKsrEngine::Write<void*>(list.data(), 0x08, array.data());
    FakeKsrEngine::Write<std::uint16_t>(list.data(), 0x14, static_cast<std::uint16_t>(nodes.size()));
    auto& pathGrid = blocks_.emplace_back(0x50, 0);
    FakeKsrEngine::Write<void*>(pathGrid.data(), 0x48, list.data());
    FakeKsrEngine::Write<void*>(cell, 0xB0, pathGrid.data());
  };
  std::uint8_t *a = node(1), *b = node(2), *c = node(3), *stray = node(9);
  link(a, {b, nullptr, c});  // the list ends at the entry without a node
  link(b, {a, stray});       // a node no walked cell holds
  link(c, {a});
  // The player's cell is walked before the one north of it, so a, b and c become nodes 0, 1 and 2.
  grid(here, {a, b});
  grid(north, {c});
  const PathGridRead read = OnEngineThread([] { return ReadPathGrid(); });
  EXPECT_TRUE(read.Valid);
  EXPECT_TRUE(read.HasGrid);
  ASSERT_EQ(read.Grid.Nodes().size(), 3u);
  // Node a links only to 1, because c stands behind the empty entry. Node b drops its link to the
  // stray node. Node c links to 0 across the cell border, so indices count through the whole grid
  // and not per cell.
  EXPECT_EQ(read.Grid.Nodes()[0].Links, std::vector<std::int32_t>{1});
  EXPECT_EQ(read.Grid.Nodes()[1].Links, std::vector<std::int32_t>{0});
  EXPECT_EQ(read.Grid.Nodes()[2].Links, std::vector<std::int32_t>{0});
  EXPECT_FLOAT_EQ(read.Grid.Nodes()[2].X, 3);
}

TEST_F(WorldReaders, ReferencePointsOnlyForPlacedReferences) {
  void* cell = Exterior(0x100, 0, 0);
  void* placed = Object(0x500, 19, "Placed", cell, {1, 2, 3});
  FakeKsrEngine::Write<std::uint8_t>(placed, 0x08, 50);
  const auto point = OnEngineThread([] { return ReadReferencePoint(0x500); });
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(std::make_tuple(point->X, point->Y, point->Z), std::make_tuple(1.0f, 2.0f, 3.0f));
  // The id 0x100500 does resolve, but to a base form, which has no place in the world. The next id
  // resolves to nothing, and both must give no point.
  EXPECT_FALSE(OnEngineThread([] { return ReadReferencePoint(0x500 + 0x100000); }).has_value()) << "a base form";
  EXPECT_FALSE(OnEngineThread([] { return ReadReferencePoint(0xDEAD); }).has_value());
  EXPECT_FALSE(OnEngineThread([] { return ReadPlayerPoint(); }).has_value());
  void* player = Player(cell, {5, 5, 5});
  // The coordinates are still in the player's memory. Clearing the parent cell alone has to be
  // enough for the read to give no point.
  FakeKsrEngine::Write<void*>(player, 0x80, nullptr);
  EXPECT_FALSE(OnEngineThread([] { return ReadPlayerPoint(); }).has_value()) << "outside any cell";
}

}  // namespace world_readers_test


namespace world_readers_test {

// A composition root in gameplay for the snippets that need one, built as before the game module is
// known so that its start-up installs no hooks into the fake image.
struct RootInGameplay {
  RootInGameplay() {
    using hly::test::kDir;
    // Both files have to be in the sandbox before GetOrCreate is called with this folder.
    sandbox.Write(std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json", "{}");
    sandbox.Write(std::u16string(kDir) + u"\\AlcBootstrap.dll", "MZ");
    const std::uintptr_t base = Keel::Core::g_GameBase;
    Keel::Core::g_GameBase = 0;
    root = Hly::DependencyContainer::GetOrCreate(kDir, std::u16string(kDir) + u"\\CorvaleMpClientMod.runtimeconfig.json",
                                                 nullptr);
    // Restored before the null check, so the fixture's image is in use again even when no root
    // could be built. The tests assert on root for that case.
    Keel::Core::g_GameBase = base;
    if (root == nullptr) return;
    flow.OnIsInGameplay = [] { return true; };
    root->HookContext.Controls.GameFlowControl = &flow;
  }
  ~RootInGameplay() { End(); }
  // Destroys the root while the test's world and the functions it answers still exist.
  void End() {
    // Tests call End themselves and the destructor calls it again, so the second call must do
    // nothing. The destructor matters when a failed ASSERT leaves the test early.
    if (root == nullptr) return;
    // The root must not keep a pointer to flow, which is a member here and goes away with this
    // object, so it is unhooked before the root is destroyed.
    root->HookContext.Controls.GameFlowControl = nullptr;
    Hly::DependencyContainer::Destroy();
    root = nullptr;
  }
  // A copy would share the root and end it a second time.
  RootInGameplay(const RootInGameplay&) = delete;
  RootInGameplay& operator=(const RootInGameplay&) = delete;

  // Members are constructed before the constructor's body and destroyed after the destructor's, so
  // the host, the managed client and the sandbox are there for the root's whole life.
  hly::test::FreshNativeHost fresh;
  hly::test::FakeManagedClient managed;
  hly::test::Sandbox sandbox;
  hly::test::FakeGameFlowControl flow;
  Hly::DependencyContainer* root = nullptr;
};

TEST_F(WorldReaders, GameStateSnippetReadsTheWorldOnTheEngineThread) {
  RootInGameplay game;
  ASSERT_NE(game.root, nullptr);

  void* inn = Interior(0x200, "InnCell", "InnEditor");
  Player(inn, {0, 0, 0});
  Object(1, 21, "Cup", inn, {0, 70, 0});

  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  ASSERT_TRUE(runner.Begin("ga_game_state", nullptr, 0, 0));
  bool finished = false, ok = false;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  // One pump on the test thread and one gate tick on the engine thread alternate, because the
  // snippet waits for work that only the tick carries out. The limit turns a snippet that does not
  // finish into a failed assertion instead of a hanging test.
  for (int pump = 0; pump < 1000 && !finished; ++pump) {
    runner.Pump();
    runner.Poll(finished, ok, data, length, message);
    if (!finished) ksr_.Run([] { Keel::Core::TheKsrThreadGate().OnKsrTick(); });
  }
  ASSERT_TRUE(finished);
  EXPECT_TRUE(ok) << message;
  // The text starts after the first 5 bytes of the result. The max keeps a shorter result from
  // becoming a huge size.
  const std::string json(reinterpret_cast<const char*>(data) + 5, static_cast<std::size_t>(std::max(length - 5, 0)));
  EXPECT_NE(json.find("\"location\": \"InnCell (interior, cell InnEditor)\""), std::string::npos) << json;
  // 70 engine units are 1 m, or 100 Unreal units, and the y axis changes its sign: y 70 becomes
  // Y=-100.
  EXPECT_NE(json.find("\"items\": [\"Cup: UE(X=0, Y=-100, Z=0) KSR[x 0, y 70, z 0], 1 m, ahead\"]"), std::string::npos)
      << json;
  for (const auto& [function, thread] : engine_.Calls()) EXPECT_EQ(thread, ksrThread_) << std::hex << function;
  game.End();
}

// Walks the player on the fake engine while the view points east and auto-move is held, as the game
// would, until the move arrives.
TEST_F(WorldReaders, AStraightMoveTurnsHoldsAutoMoveAndArrives) {
  RootInGameplay game;
  ASSERT_NE(game.root, nullptr);

  ue::WorldBuilder build;
  build.Package(u"/Script/Engine");
  ue::EngineLibrary::Install(build);
  // Starts at a value other than the expected 0, so the walk below cannot begin before the snippet
  // has really turned the view.
  double yaw = -1;
  bool autoMove = false;
  std::vector<std::string> calls;
  ue::PropertySpec rotation{u"NewRotation", ue::PropertyKind::Struct};
  // A rotation is three doubles, 3 * 8 = 24 bytes, and the second one, index 1, is the yaw.
  rotation.structSize = 24;
  auto* controller = build.Class(build.Package(u"/Script/Plinth"), u"VEnhancedPlinthPlayerController", nullptr);
  build.Function(controller, u"SetControlRotation", {rotation},
                 [&yaw](RC::Unreal::UObject*, void* p) { yaw = static_cast<double*>(p)[1]; });
  build.Function(controller, u"DisableAutoMoveToggle", {}, [&](RC::Unreal::UObject*, void*) {
    autoMove = false;
    calls.push_back("off");
  });
  build.Function(controller, u"AutoMoveInput_Pressed", {}, [&](RC::Unreal::UObject*, void*) {
    autoMove = true;
    calls.push_back("on");
  });
  build.Object(controller, u"VEnhancedPlinthPlayerController_0");

  void* inn = Interior(0x200, "InnCell", "InnEditor");
  void* player = Player(inn, {0, 0, 0});
  // 1000 engine units east, in Unreal coordinates.
  const Keel::SnippetRuntime::SnippetValue args[] = {{1, {}, std::bit_cast<std::uint64_t>(1428.75), nullptr, 0, {}},
                                                     {1, {}, 0, nullptr, 0, {}},
                                                     {1, {}, 0, nullptr, 0, {}},
                                                     {2, {}, 60000, nullptr, 0, {}}};
  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  ASSERT_TRUE(runner.Begin("ga_move_straight_to_location", args, 4, 0));
  bool finished = false, ok = false;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  float x = 0;
  for (int pump = 0; pump < 2000 && !finished; ++pump) {
    runner.Pump();
    runner.Poll(finished, ok, data, length, message);
    // The player advances only while both conditions hold, 100 units per pump, and stops at 1000.
    // A snippet that forgot to turn or to hold auto-move would run into the pump limit.
    if (autoMove && yaw == 0) FakeKsrEngine::Write<float>(player, 0x64, x = std::min(x + 100.0f, 1000.0f));
    ksr_.Run([] { Keel::Core::TheKsrThreadGate().OnKsrTick(); });
  }
  ASSERT_TRUE(finished);
  EXPECT_TRUE(ok) << message;
  const std::string text(reinterpret_cast<const char*>(data) + 5, static_cast<std::size_t>(std::max(length - 5, 0)));
  // The target of 1428.75 Unreal units is 1428.75 * 0.7 = 1000.125 engine units. The player stops
  // at 1000, which is 1428.57, so both round to 1429 and 1000.
  EXPECT_EQ(text.rfind("Arrived at UE(X=1429, Y=0, Z=0) KSR[x 1000, y 0, z 0]: ", 0), 0u) << text;
  // The toggle is switched off before it is pressed, so that the press turns auto-move on whatever
  // its state was before.
  EXPECT_EQ(calls, (std::vector<std::string>{"off", "on", "off"})) << "auto-move pressed once, let go on arrival";
  for (const auto& [function, thread] : engine_.Calls()) EXPECT_EQ(thread, ksrThread_) << std::hex << function;
  game.End();
}


// Runs a snippet through the runner, draining the engine-thread gate after each pump; `between`
// runs after each pump (the test's game moving on). The result text, or "failed: " and the message.
template <class F>
std::string RunAgentSnippet(hly::test::KsrCalls& ksr, const char* name, const Keel::SnippetRuntime::SnippetValue* args,
                            std::int32_t count, F between, int* pumps = nullptr) {
  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  if (!runner.Begin(name, args, count, 0)) return "not begun";
  bool finished = false, ok = false;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  int pump = 0;
  for (; pump < 5000 && !finished; ++pump) {
    runner.Pump();
    runner.Poll(finished, ok, data, length, message);
    // Leaves before the test's callback and the gate tick, so neither runs again once the snippet
    // has finished.
    if (finished) break;
    between();
    ksr.Run([] { Keel::Core::TheKsrThreadGate().OnKsrTick(); });
  }
  // The break skips the loop's increment, so one is added: a snippet that finishes in its first
  // pump reports 1.
  if (pumps != nullptr) *pumps = pump + 1;
  if (!finished) return "unfinished";
  if (!ok) return std::string("failed: ") + message;
  return std::string(reinterpret_cast<const char*>(data) + 5, static_cast<std::size_t>(std::max(length - 5, 0)));
}

Keel::SnippetRuntime::SnippetValue StringArg(const std::string& text) {
  // The value points into the caller's string and does not own a copy. The string has to live
  // until the snippet has finished, which is why the tests keep named strings instead of passing
  // literals.
  return {5, {}, 0, text.c_str(), static_cast<std::int32_t>(text.size()), {}};
}

TEST_F(WorldReaders, ConsoleSnippetCapturesTheLinesOnTheEngineThreadAndFollowsALoad) {
  RootInGameplay game;
  ASSERT_NE(game.root, nullptr);
  game.root->ScriptCommands.Initialize();
  // The snippet sees the printed lines through this hook group, so it is installed before the
  // first command and removed before the root ends.
  Keel::Hooks::HookGroup console = Keel::Hooks::BuildHookGroup(20, game.root->HookContext);
  Keel::Hooks::InstallHooks(console);
  void* inn = Interior(0x200, "InnCell", "InnEditor");
  Player(inn, {70, 0, 0});
  hly::test::FakeGameTexts::Set("InnCell", u"The Quiet Inn");

  const std::string fifteen = "lines 15";
  const Keel::SnippetRuntime::SnippetValue lines[] = {StringArg(fifteen)};
  int pumps = 0;
  std::string expected = "Ran `lines 15`. The console printed:";
  // The answer shows at most twelve lines and counts the rest: 15 - 12 = 3.
  for (int i = 1; i <= 12; ++i) expected += "\nline " + std::to_string(i);
  expected += "\n(and 3 more lines from the scripts the command ran)";
  EXPECT_EQ(RunAgentSnippet(ksr_, "ga_console", lines, 1, [] {}, &pumps), expected);
  EXPECT_GE(pumps, 61) << "the load watch ran its sixty ticks";
  EXPECT_LE(pumps, 70);

  // a line that starts a load: the answer waits for it and says where the player is
  int loadTicks = -1;
  game.flow.OnIsLoading = [&loadTicks] { return loadTicks > 0; };
  const std::string coc = "coc InnEditor";
  const Keel::SnippetRuntime::SnippetValue travel[] = {StringArg(coc)};
  EXPECT_EQ(RunAgentSnippet(ksr_, "ga_console", travel, 1,
                            [&] {
                              // Starts once, because the counter ends at 0 and not below. It is
                              // set to 5 and lowered in the same pump, so the flow reports loading
                              // at 4, 3, 2 and 1 and stops at 0.
                              if (tables_.loadRequested && loadTicks < 0) loadTicks = 5;
                              if (loadTicks > 0) --loadTicks;
                            }),
            "Ran `coc InnEditor`. The console printed:\nLoading InnEditor\nA load followed; the player is now in The "
            "Quiet Inn (interior, cell InnEditor) at UE(X=100, Y=0, Z=0) KSR[x 70, y 0, z 0].");
  ASSERT_EQ(tables_.scriptLines.size(), 2u);
  for (const auto& run : tables_.scriptLines) EXPECT_EQ(run.second, ksrThread_) << run.first;
  // The 15 lines of the first command plus the one of the second. Capturing must not swallow them,
  // not even those cut from the answer.
  EXPECT_EQ(hly::test::FakeConsole::Printed().size(), 16u) << "the game still printed every line";
  for (const auto& [function, thread] : engine_.Calls()) EXPECT_EQ(thread, ksrThread_) << std::hex << function;

  // at the main menu nothing runs
  game.flow.OnIsInGameplay = [] { return false; };
  EXPECT_EQ(RunAgentSnippet(ksr_, "ga_console", lines, 1, [] {}),
            "failed: snippet threw: The game is at the main menu, not in gameplay; a save has to be loaded first.");
  // Still the two earlier commands: the refusal comes before the line reaches the script engine.
  EXPECT_EQ(tables_.scriptLines.size(), 2u);
  Keel::Hooks::HookGroup* groups[] = {&console};
  Keel::Hooks::RemoveHooks(groups, 1);
  game.End();
}

TEST_F(WorldReaders, EnterGameplayContinuesIntoTheWorldSaveFromTheMainMenu) {
  RootInGameplay game;
  ASSERT_NE(game.root, nullptr);
  // The plug-in's folder is the test program's: it is given one inside this test's sandbox.
  Dl_info self{};
  // Finds the host file that contains the plug-in's code, so that this file can be given a path
  // inside the sandbox's game folder.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Keel::Hooks::GetPluginDirectory), &self), 0);
  hly::standin::win32::SetVirtualPath(self.dli_fname, u"C:\\Game\\Mods\\Halyard\\dlls\\test_client.exe");
  // Undoes the mapping when the test is left, also by a failed ASSERT, so later tests do not see
  // the virtual path.
  struct ForgetVirtualPath {
    const char* host;
    ~ForgetVirtualPath() { hly::standin::win32::SetVirtualPath(host, u""); }
  } forget{self.dli_fname};
  // The shipped save lies next to the program in dlls. The snippet has to copy it to world.sav in
  // the folder above, which is compared byte for byte at the end.
  game.sandbox.Write(u"C:\\Game\\Mods\\Halyard\\dlls\\default_world.sav", "the shared world");

  ue::WorldBuilder build;
  auto* package = build.Package(u"/Script/Plinth");
  auto* menuClass = build.Class(package, u"VMainMenuViewModel", nullptr);
  build.Function(menuClass, u"GetContinueVisibility", {{u"ReturnValue", ue::PropertyKind::UInt8}},
                 [](RC::Unreal::UObject*, void* parms) { *static_cast<std::uint8_t*>(parms) = 1; }, u"ReturnValue");
  ue::PropertySpec details{u"AllSavesDetails", ue::PropertyKind::Map};
  details.inner = ue::PropertyKind::Str;
  details.value = ue::PropertyKind::Struct;
  details.structSize = 184;
  auto* listClass = build.Class(package, u"TestSaveList", nullptr, {details});
  ue::PropertySpec meta{u"PlinthSaveMetaData", ue::PropertyKind::Object};
  meta.objectClass = listClass;
  auto* saveClass = build.Class(package, u"VPlinthSaveSystem", nullptr, {meta});
  auto* saveSystem = build.Object(saveClass, u"VPlinthSaveSystem_0");
  *saveSystem->GetValuePtrByPropertyNameInChain<RC::Unreal::UObject*>(u"PlinthSaveMetaData") =
      build.Object(listClass, u"TestSaveList_0");

  void* inn = Interior(0x200, "InnCell", "InnEditor");
  Player(inn, {0, 0, 0});
  bool inGameplay = false;
  game.flow.OnIsInGameplay = [&inGameplay] { return inGameplay; };
  int menuPumps = 0, loadPumps = 0;
  EXPECT_EQ(RunAgentSnippet(ksr_, "ga_enter_gameplay", nullptr, 0,
                            [&] {
                              // The menu's object does not exist at first. It appears on the third
                              // pump, so the snippet has to wait for the main menu instead of
                              // giving up.
                              if (++menuPumps == 3) build.Object(menuClass, u"VMainMenuViewModel_0");
                              // Counting starts once the quick load has been asked for, and
                              // gameplay begins four pumps later. Without that request the test
                              // would not get into gameplay.
                              if (!tables_.quickLoads.empty() && ++loadPumps == 4) inGameplay = true;
                            }),
            "In gameplay from the world save C:\\Game\\Mods\\Halyard\\world.sav; the player is in InnCell "
            "(interior, cell InnEditor).");
  EXPECT_EQ(tables_.quickLoads, std::vector<std::u16string>{u"Halyard default world"});
  std::ifstream copied(game.sandbox.HostPath(u"C:\\Game\\Mods\\Halyard\\world.sav"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "the shared world");
  for (const auto& [function, thread] : engine_.Calls()) EXPECT_EQ(thread, ksrThread_) << std::hex << function;

  // The second run finds the game in gameplay already and must return without another load, so the
  // count of quick loads stays at one.
  EXPECT_EQ(RunAgentSnippet(ksr_, "ga_enter_gameplay", nullptr, 0, [] {}), "Already in gameplay.");
  EXPECT_EQ(tables_.quickLoads.size(), 1u);
  game.End();
}


// A stop while the console job waits ends the task; the line still runs once on the engine thread
// and its output is dropped with the job's last share.
TEST_F(WorldReaders, AConsoleLineStillRunsOnceAfterItsTaskStopped) {
  RootInGameplay game;
  ASSERT_NE(game.root, nullptr);
  game.root->ScriptCommands.Initialize();
  void* inn = Interior(0x200, "InnCell", "InnEditor");
  Player(inn, {0, 0, 0});
  const std::string line = "lines 2";
  const Keel::SnippetRuntime::SnippetValue args[] = {StringArg(line)};
  auto& runner = Keel::SnippetRuntime::SnippetRunner::Instance();
  // The last argument is the time limit, here 20 ms, as the message checked below confirms.
  ASSERT_TRUE(runner.Begin("ga_console", args, 1, 20));
  // Starts as true, so the check for false proves that Poll reported the failure.
  bool finished = false, ok = true;
  const std::uint8_t* data = nullptr;
  std::int32_t length = 0;
  const char* message = "";
  for (int pump = 0; pump < 500 && !finished; ++pump) {
    runner.Pump();  // the gate is not drained: the job stays queued
    runner.Poll(finished, ok, data, length, message);
    // Lets real time pass, 10 ms per pump, so the limit is reached after a few rounds. The 500
    // rounds are just an upper bound.
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(finished);
  EXPECT_FALSE(ok);
  EXPECT_EQ(std::string(message), "snippet 'ga_console' timed out after 20 ms");
  EXPECT_TRUE(tables_.scriptLines.empty());
  // The first tick since the snippet began. The job is still queued although its task is over, and
  // it must run without touching anything that ended with the task.
  ksr_.Run([] { Keel::Core::TheKsrThreadGate().OnKsrTick(); });
  ASSERT_EQ(tables_.scriptLines.size(), 1u);
  EXPECT_EQ(tables_.scriptLines[0].first, "lines 2");
  EXPECT_EQ(tables_.scriptLines[0].second, ksrThread_);
  game.End();
}

// The player's controller as the agent drives it: the view's yaw and the auto-move toggle.
struct AgentController {
  // The functions registered here capture this object's address, so it has to stay where it is and
  // outlive the snippets that call them.
  explicit AgentController(ue::WorldBuilder& build) {
    build.Package(u"/Script/Engine");
    ue::EngineLibrary::Install(build);
    ue::PropertySpec rotation{u"NewRotation", ue::PropertyKind::Struct};
    rotation.structSize = 24;
    auto* controller = build.Class(build.Package(u"/Script/Plinth"), u"VEnhancedPlinthPlayerController", nullptr);
    build.Function(controller, u"SetControlRotation", {rotation},
                   [this](RC::Unreal::UObject*, void* p) { yaw = static_cast<double*>(p)[1]; });
    build.Function(controller, u"DisableAutoMoveToggle", {}, [this](RC::Unreal::UObject*, void*) { autoMove = false; });
    build.Function(controller, u"AutoMoveInput_Pressed", {}, [this](RC::Unreal::UObject*, void*) { autoMove = true; });
    build.Object(controller, u"VEnhancedPlinthPlayerController_0");
  }
  // -1 marks a view that was not turned yet, which tells it apart from a turn to 0.
  double yaw = -1;
  bool autoMove = false;
};

// Moves to a named object: the object's placed reference is found again on every tick, straight or
// along the path grid, until the player stands at it.
TEST_F(WorldReaders, MovesToANamedObjectFollowItsReferenceUntilThePlayerArrives) {
  RootInGameplay game;
  ASSERT_NE(game.root, nullptr);
  ue::WorldBuilder build;
  AgentController controller(build);
  void* here = Exterior(0x100, 0, 0);
  void* player = Player(here, {0, 0, 0});
  Object(0x500, 21, "Cup", here, {1000, 0, 0});
  // Two grid points on the way, linked both ways, in the cell the player stands in.
  auto& first = blocks_.emplace_back(0x40, 0);
  // Taking a second block does not invalidate the first reference, because a deque does not move
  // its elements when it grows at the end.
  auto& second = blocks_.emplace_back(0x40, 0);
  // The points lie at x 10 and x 990, close to the player's start at 0 and to the cup at 1000, so
  // the path along them leads the whole way east.
  FakeKsrEngine::Write<float>(first.data(), 0x20, 10);
  FakeKsrEngine::Write<float>(second.data(), 0x20, 990);
  auto& fromFirst = blocks_.emplace_back(0x10, 0);
  auto& fromSecond = blocks_.emplace_back(0x10, 0);
  FakeKsrEngine::Write<void*>(fromFirst.data(), 0, second.data());
  FakeKsrEngine::Write<void*>(fromSecond.data(), 0, first.data());
  FakeKsrEngine::Write<void*>(first.data(), 0x30, fromFirst.data());
  FakeKsrEngine::Write<void*>(second.data(), 0x30, fromSecond.data());
  auto& nodes = blocks_.emplace_back(16, 0);
  FakeKsrEngine::Write<void*>(nodes.data(), 0, first.data());
  FakeKsrEngine::Write<void*>(nodes.data(), 8, second.data());
  auto& list = blocks_.emplace_back(0x18, 0);
  FakeKsrEngine::Write<void*>(list.data(), 0x08, nodes.data());
  // The count of nodes. It has to match the two pointers written to the array, since the array
  // itself has no end mark.
  FakeKsrEngine::Write<std::uint16_t>(list.data(), 0x14, 2);
  auto& pathGrid = blocks_.emplace_back(0x50, 0);
  FakeKsrEngine::Write<void*>(pathGrid.data(), 0x48, list.data());
  FakeKsrEngine::Write<void*>(here, 0xB0, pathGrid.data());

  const std::string cup = "Cup";
  const Keel::SnippetRuntime::SnippetValue args[] = {StringArg(cup), {2, {}, 60000, nullptr, 0, {}}};
  for (const char* snippet : {"ga_move_straight_to_object", "ga_move_along_path_to_object"}) {
    SCOPED_TRACE(snippet);
    // The first snippet leaves the player at the cup. Without this step back to the start, the
    // second would have arrived before it moved.
    FakeKsrEngine::Write<float>(player, 0x64, 0);
    float x = 0;
    // The game walks the player east while the view points east and auto-move is held.
    const std::string text = RunAgentSnippet(ksr_, snippet, args, 2, [&] {
      if (controller.autoMove && controller.yaw == 0) FakeKsrEngine::Write<float>(player, 0x64, x = std::min(x + 100.0f, 1000.0f));
    });
    // Only the path variant mentions the path grid, so the text also shows that it did not fall
    // back to a straight walk.
    const std::string arrived = std::string("Arrived at Cup") +
                                (std::string(snippet) == "ga_move_along_path_to_object" ? " along the game's path grid" : "") + ":";
    EXPECT_EQ(text.rfind(arrived, 0), 0u) << text;
    EXPECT_FALSE(controller.autoMove) << "let go on arrival";
  }
  for (const auto& [function, thread] : engine_.Calls()) EXPECT_EQ(thread, ksrThread_) << std::hex << function;
  game.End();
}

// Looking at a named object turns the view to it; the players reports list the session's players.
TEST_F(WorldReaders, LookingAtAnObjectAndThePlayersReportsInGameplay) {
  RootInGameplay game;
  ASSERT_NE(game.root, nullptr);
  ue::WorldBuilder build;
  AgentController controller(build);
  void* here = Exterior(0x100, 0, 0);
  Player(here, {70, 70, 0});
  // 700 units north of the player, and at 70 units per metre that is the 10.0 m expected below.
  Object(0x500, 21, "Cup", here, {70, 770, 0});
  const std::string cup = "Cup";
  const Keel::SnippetRuntime::SnippetValue look[] = {StringArg(cup)};
  const std::string looked = RunAgentSnippet(ksr_, "ga_look_at_object", look, 1, [] {});
  EXPECT_EQ(looked.rfind("Looking at Cup: ", 0), 0u) << looked;
  EXPECT_NE(looked.find("10.0 m away."), std::string::npos) << looked;
  EXPECT_NE(controller.yaw, -1) << "the view was turned";

  // The session is filled in by hand with players 2 and 5, and only the local one has a character
  // in the world.
  Hly::SessionStateBlock& session = game.root->Session.Block;
  session.LocalPlayerId = 2;
  session.PlayerIds.Add(2);
  session.PlayerIds.Add(5);
  const std::string players = RunAgentSnippet(ksr_, "ga_players", nullptr, 0, [] {});
  EXPECT_EQ(players.rfind("[{\"id\": 2, ", 0), 0u) << players;
  // The player at (70, 70, 0) is reported in Unreal coordinates: 70 / 0.7 = 100, with the sign of
  // y turned around.
  EXPECT_NE(players.find("\"local\": true, \"position\": [100.0, -100.0, 0.0]"), std::string::npos) << players;
  EXPECT_NE(players.find("{\"id\": 5, \"name\": \"\", \"local\": false, \"position\": null"), std::string::npos)
      << "no character of player 5 is loaded: " << players;
  const Keel::SnippetRuntime::SnippetValue five[] = {{3, {}, 5, nullptr, 0, {}}};
  const std::string one = RunAgentSnippet(ksr_, "ga_player", five, 1, [] {});
  EXPECT_EQ(one.rfind("[{\"id\": 5, ", 0), 0u) << one;
  const Keel::SnippetRuntime::SnippetValue four[] = {{3, {}, 4, nullptr, 0, {}}};
  // An id that is not in the session is an error, unlike player 5 above, who is in it but has no
  // character to read a position from.
  EXPECT_EQ(RunAgentSnippet(ksr_, "ga_player", four, 1, [] {}),
            "failed: snippet threw: There is no player 4 in the session; players() lists them.");
  for (const auto& [function, thread] : engine_.Calls()) EXPECT_EQ(thread, ksrThread_) << std::hex << function;
  game.End();
}

}  // namespace world_readers_test
