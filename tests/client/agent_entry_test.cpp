// The game-side halves of entering gameplay (the world save on disk, the main menu's Continue, the
// save list) and the game's text lookup, on the stand-ins.
#include <gtest/gtest.h>

#include <Unreal/FString.hpp>
#include <Unreal/Property/FMapProperty.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/FText.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/controls/GameText.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/snippets/agent/EnterGameplay.h"
#include "hly/standin/ue4ss.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/game/FakeGameTexts.h"
#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/sandbox/Sandbox.h"

namespace agent_entry_test {

using namespace Keel::GameAgent;
namespace ue = hly::standin::ue;
namespace U = RC::Unreal;

// Checks how the game is brought into the mod's world: a save file is chosen or copied on disk, an
// entry is put into the game's save list, and the game's quick load is called with that entry's
// name. The file tests work in a sandboxed folder tree, while the list tests build the reflected
// classes and objects they need and place a recording function in a game image. That image is
// filled, sealed and recorded as the game module before a test body runs. The last test follows
// text keys through the game's lookup and the display-name cache.
constexpr std::uint64_t kQuickLoad = 0x48CA790;

// When nothing is thrown the result is an empty string, so an unexpected success shows up as a
// mismatch with the wanted message. Exceptions that are not a runtime_error pass through and fail
// the test.
std::string Error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class WorldSaveTest : public hly::test::ClientFixture {
 protected:
  std::string Read(const std::u16string& path) const {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(sandbox_.HostPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  hly::test::Sandbox sandbox_;
  const std::u16string mod_ = u"C:\\Game\\Mods\\Halyard";
  const std::u16string deployed_ = u"C:\\Game\\Mods\\Halyard\\dlls";
  const std::u16string world_ = mod_ + u"\\world.sav";
  const std::u16string default_ = deployed_ + u"\\default_world.sav";
};

TEST_F(WorldSaveTest, TheServersSaveElseTheDeployedDefaultCopiedOverIt) {
  enum class File { Missing, Empty, Full, Folder, Link };
  struct Case {
    File world, deployed;
    bool found;
    std::string worldAfter;  // content; "-" when there is none
  };
  // A full world save wins whatever the default is. An empty one counts as missing and is
  // overwritten by the default, and an empty default is no source either. Links are not accepted
  // in either place.
  const Case cases[] = {
      {File::Full, File::Full, true, "server"},   {File::Empty, File::Full, true, "default"},
      {File::Missing, File::Full, true, "default"}, {File::Missing, File::Missing, false, "-"},
      {File::Missing, File::Empty, false, "-"},   {File::Full, File::Missing, true, "server"},
      {File::Missing, File::Link, false, "-"},    {File::Link, File::Missing, false, "-"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty mod folder, since the copy made by an earlier case would
    // otherwise count as the server's save.
    std::filesystem::remove_all(sandbox_.HostPath(mod_));
    std::filesystem::create_directories(sandbox_.HostPath(deployed_));
    const auto make = [&](File kind, const std::u16string& path, const std::string& content) {
      if (kind == File::Empty) sandbox_.Write(path, "");
      if (kind == File::Full) sandbox_.Write(path, content);
      if (kind == File::Link) {
        // The link leads to a file with content, so a refusal is due to the link itself and not to
        // an empty target.
        sandbox_.Write(mod_ + u"\\elsewhere.sav", "linked");
        std::filesystem::create_symlink(sandbox_.HostPath(mod_ + u"\\elsewhere.sav"), sandbox_.HostPath(path));
      }
    };
    make(c.world, world_, "server");
    make(c.deployed, default_, "default");
    const std::optional<hly::WString> found = FindWorldSave(mod_, deployed_);
    EXPECT_EQ(found.has_value(), c.found) << static_cast<int>(c.world) << static_cast<int>(c.deployed);
    if (found) {
      // The path returned is the world save's even when the content came from the default, because
      // the default is copied there first.
      EXPECT_EQ(*found, world_);
    }
    if (c.worldAfter != "-") {
      EXPECT_EQ(Read(world_), c.worldAfter) << static_cast<int>(c.world);
    }
  }
}

TEST_F(WorldSaveTest, FailuresNameThePaths) {
  // With a folder in its place the world save is not usable, so the default is tried and the copy
  // onto the folder fails. The message gives the source first, then the destination.
  std::filesystem::create_directories(sandbox_.HostPath(world_));  // a folder where the save should be
  sandbox_.Write(default_, "default");
  EXPECT_EQ(Error([&] { FindWorldSave(mod_, deployed_); }),
            "copy_file: error 5: \"C:\\Game\\Mods\\Halyard\\dlls\\default_world.sav\", "
            "\"C:\\Game\\Mods\\Halyard\\world.sav\"");
  // Now both candidates are gone. ContinueIntoWorldSave gets only the mod folder, and its message
  // shows that it looks for the default in the dlls folder below it.
  std::filesystem::remove_all(sandbox_.HostPath(mod_));
  EXPECT_EQ(Error([&] { ContinueIntoWorldSave(mod_); }),
            "No world save to enter gameplay with: neither the server's C:\\Game\\Mods\\Halyard\\world.sav nor the "
            "deployed C:\\Game\\Mods\\Halyard\\dlls\\default_world.sav.");
}

// --- the main menu and the save list ---
struct QuickLoad {
  void* saveSystem;
  std::u16string name;
};
// RecordQuickLoad is entered as a plain function address and can capture nothing, so it reaches
// the running test's list through this pointer. It is set only between SetUp and TearDown.
std::vector<QuickLoad>* g_quickLoads = nullptr;
void* GAME_CALL RecordQuickLoad(void* saveSystem, void* name) {
  // The name is copied into a string of its own, so the record does not depend on how long the
  // caller keeps its FString.
  g_quickLoads->push_back({saveSystem, static_cast<U::FString*>(name)->GetCharArray()});
  return nullptr;
}

class SaveListTest : public hly::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ue::Reset();
    ue::SetGameThread();
    g_quickLoads = &quickLoads_;
    // Calls to this place in the image land in RecordQuickLoad, so no game code is needed to see
    // what would have been loaded. Functions go in before Seal, and the module is recorded after
    // it.
    image_.Function(kQuickLoad, reinterpret_cast<const void*>(&RecordQuickLoad));
    hly::test::FakeGameTexts::Install(image_);
    image_.Seal();
    Keel::Core::RecordGameModule();
    package_ = build_.Package(u"/Script/Plinth");
    ue::PropertySpec details{u"AllSavesDetails", ue::PropertyKind::Map};
    details.inner = ue::PropertyKind::Str;
    details.value = ue::PropertyKind::Struct;
    // The entry size is part of what the code under test checks: a list with entries of 64 bytes
    // is refused in MissingPartsAreNamed.
    details.structSize = 184;
    listClass_ = build_.Class(package_, u"TestSaveList", nullptr, {details});
    ue::PropertySpec meta{u"PlinthSaveMetaData", ue::PropertyKind::Object};
    meta.objectClass = listClass_;
    saveClass_ = build_.Class(package_, u"VPlinthSaveSystem", nullptr, {meta});
  }
  void TearDown() override {
    ue::Reset();
    g_quickLoads = nullptr;
    ClientFixture::TearDown();
  }
  // A save system holding a save list; the list's map property.
  U::FMapProperty* SaveSystemWithList() {
    // The list must exist before the save system's property can point to it. Tests that need a
    // missing or different list build the objects themselves.
    list_ = build_.Object(listClass_, u"TestSaveList_0");
    saveSystem_ = build_.Object(saveClass_, u"VPlinthSaveSystem_0");
    *saveSystem_->GetValuePtrByPropertyNameInChain<U::UObject*>(u"PlinthSaveMetaData") = list_;
    return static_cast<U::FMapProperty*>(list_->GetPropertyByNameInChain(u"AllSavesDetails"));
  }
  // The value reached through the map's hash for a key, compared without regard to case.
  std::uint8_t* FindByHash(U::FMapProperty* map, const std::u16string& key) {
    // Goes through the hash and not over all the elements, because a plain scan would also find an
    // entry that the rebuilt hash had left out.
    auto* script = list_->GetValuePtrByPropertyNameInChain<hly::standin::ue::FScriptMap>(u"AllSavesDetails");
    const U::FString probe(key.c_str());
    const hly::standin::ue::FScriptMapLayout layout = hly::standin::ue::MapLayoutOf(map);
    // The mask picks the bucket and relies on HashSize being a power of two: with 8 buckets, a
    // hash of 13 gives 13 & 7 = 5.
    const std::uint32_t bucket = map->GetKeyProp()->GetValueTypeHash(&probe) &
                                 static_cast<std::uint32_t>(script->Pairs.HashSize - 1);
    // A bucket holds the index of its first element and each element the index of the next, so the
    // walk ends at a negative index. An empty bucket ends it at once.
    for (std::int32_t id = script->Pairs.GetHash()[bucket]; id >= 0;) {
      auto* element = static_cast<std::uint8_t*>(script->Pairs.Elements.Data.Data) +
                      static_cast<std::size_t>(id) * layout.SetLayout.Size;
      std::u16string name = reinterpret_cast<U::FString*>(element)->GetCharArray();
      // Only the letters A to Z are folded, by adding 32, which is enough for the names used here.
      for (auto& ch : name) ch = ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch;
      std::u16string wanted = key;
      for (auto& ch : wanted) ch = ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch;
      if (name == wanted) return element + layout.ValueOffset;
      // The next index lies inside the element's raw bytes, so it is copied out and not read
      // through a typed pointer.
      std::memcpy(&id, element + layout.SetLayout.HashNextIdOffset, 4);
    }
    return nullptr;
  }
  // Writes only the key and the text at offset 40 of the value. The name strings at 0 and 128 stay
  // at their defaults, so a test can tell what the code under test filled in later.
  void AddEntry(U::FMapProperty* map, const std::u16string& key, const std::u16string& title) {
    Brig::Unreal::FMapAccessor::AddPair(map, list_, [&](void* k, void* v) {
      *static_cast<U::FString*>(k) = U::FString(key.c_str());
      *reinterpret_cast<U::FText*>(static_cast<std::uint8_t*>(v) + 40) = U::FText(title);
    });
  }
  // The entry must not be null, and the offset must be one where the value holds an FString; the
  // text at 40 is an FText and is read separately.
  static std::u16string StringAt(const std::uint8_t* entry, std::size_t offset) {
    return reinterpret_cast<const U::FString*>(entry + offset)->GetCharArray();
  }

  hly::test::GameImageBuilder image_{hly::test::GameImageBuilder::DefaultPlacement()};
  ue::WorldBuilder build_;
  U::UObject* package_ = nullptr;
  U::UClass* listClass_ = nullptr;
  U::UClass* saveClass_ = nullptr;
  U::UObject* list_ = nullptr;
  U::UObject* saveSystem_ = nullptr;
  std::vector<QuickLoad> quickLoads_;
};

// Each step supplies the part that the previous message named, so the next check is reached: first
// no save system, then one without a list, then a list without the map, and last a map with
// entries of the wrong size.
TEST_F(SaveListTest, MissingPartsAreNamed) {
  EXPECT_EQ(Error([] { ContinueIntoDefaultWorld(); }), "The game's save system was not found.");
  build_.Object(saveClass_, u"VPlinthSaveSystem_0");
  EXPECT_EQ(Error([] { ContinueIntoDefaultWorld(); }),
            "The game's save list (VPlinthSaveSystem::PlinthSaveMetaData) was not found.");
  U::UClass* bare = build_.Class(package_, u"TestBareList", nullptr, {});
  U::UObject* system = U::UObjectGlobals::FindFirstOf(u"VPlinthSaveSystem");
  *system->GetValuePtrByPropertyNameInChain<U::UObject*>(u"PlinthSaveMetaData") = build_.Object(bare, u"TestBareList_0");
  EXPECT_EQ(Error([] { ContinueIntoDefaultWorld(); }), "The game's save list has no AllSavesDetails.");
  // a list whose entries are not the known 184 bytes is not written into
  ue::PropertySpec small{u"AllSavesDetails", ue::PropertyKind::Map};
  small.inner = ue::PropertyKind::Str;
  small.value = ue::PropertyKind::Struct;
  small.structSize = 64;
  U::UClass* other = build_.Class(package_, u"TestOtherList", nullptr, {small});
  *system->GetValuePtrByPropertyNameInChain<U::UObject*>(u"PlinthSaveMetaData") = build_.Object(other, u"TestOtherList_0");
  EXPECT_EQ(Error([] { ContinueIntoDefaultWorld(); }), "The game's save list has no AllSavesDetails.");
  // None of the failures got as far as asking the game to load.
  EXPECT_TRUE(quickLoads_.empty());
}

TEST_F(SaveListTest, AnInconsistentListIsRefused) {
  U::FMapProperty* map = SaveSystemWithList();
  auto* script = list_->GetValuePtrByPropertyNameInChain<hly::standin::ue::FScriptMap>(u"AllSavesDetails");
  // The counts are written straight into the array's header. Three elements in room for two breaks
  // the rule that the count stays within the capacity, and a negative count is refused with the
  // same message.
  for (const auto& [num, max] : {std::pair{3, 2}, std::pair{-1, 4}}) {
    script->Pairs.Elements.Data.ArrayNum = num;
    script->Pairs.Elements.Data.ArrayMax = max;
    EXPECT_EQ(Error([] { ContinueIntoDefaultWorld(); }), "Array failed invariants check, ArrayNum exceeds ArrayMax.");
  }
  // Back to an empty array, so the false counts do not outlast the checks.
  script->Pairs.Elements.Data.ArrayNum = 0;
  script->Pairs.Elements.Data.ArrayMax = 0;
  (void)map;
  EXPECT_TRUE(quickLoads_.empty());
}

TEST_F(SaveListTest, TheEntryIsAddedOnceAndTheGameContinuesIntoIt) {
  U::FMapProperty* map = SaveSystemWithList();
  // Five entries, Slot 0 to Slot 4, are there beforehand, so adding one must give 6 and must keep
  // the old ones linked in the hash.
  for (int i = 0; i < 5; ++i) AddEntry(map, u"Slot " + std::u16string(1, static_cast<char16_t>(u'0' + i)), u"Other");
  ContinueIntoDefaultWorld();
  std::uint8_t* entry = FindByHash(map, u"Halyard default world");
  ASSERT_NE(entry, nullptr) << "the rebuilt hash finds the new entry";
  EXPECT_EQ(ue::MapNum(map, list_), 6);
  EXPECT_EQ(StringAt(entry, 0), u"Halyard default world");
  EXPECT_EQ(StringAt(entry, 128), u"Halyard default world");
  EXPECT_EQ(StringAt(entry, 24), u"") << "fields not written keep their default";
  EXPECT_EQ(reinterpret_cast<U::FText*>(entry + 40)->ToString(), u"Halyard");
  EXPECT_NE(FindByHash(map, u"Slot 3"), nullptr) << "the other entries stay reachable";
  ASSERT_EQ(quickLoads_.size(), 1u);
  EXPECT_EQ(quickLoads_[0].saveSystem, saveSystem_);
  EXPECT_EQ(quickLoads_[0].name, u"Halyard default world");

  // The second call finds the entry by its name and adds nothing, but it still asks the game to
  // load, which makes two records.
  ContinueIntoDefaultWorld();
  EXPECT_EQ(ue::MapNum(map, list_), 6) << "the entry is reused";
  EXPECT_EQ(quickLoads_.size(), 2u);
}

TEST_F(SaveListTest, AnEntryInOtherLettersIsReusedAndKeepsItsText) {
  U::FMapProperty* map = SaveSystemWithList();
  // The key differs from the wanted name only in its letters' case, so a second entry would be a
  // duplicate to the map. The count stays at 1, the name in the value is written in the usual
  // spelling, and the existing text is left alone.
  AddEntry(map, u"HALYARD Default World", u"Mine");
  ContinueIntoDefaultWorld();
  EXPECT_EQ(ue::MapNum(map, list_), 1);
  std::uint8_t* entry = FindByHash(map, u"halyard default world");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(StringAt(entry, 0), u"Halyard default world");
  EXPECT_EQ(reinterpret_cast<U::FText*>(entry + 40)->ToString(), u"Mine");
}

TEST_F(SaveListTest, ContinueIsOfferedOnlyByAViewModelThatSaysSo) {
  Brig::Unreal::ReflectionCache cache;
  Brig::Unreal::UFunctionCaller functions(cache);
  EXPECT_FALSE(ContinueOffered(functions)) << "no view model";
  U::UClass* bare = build_.Class(package_, u"VMainMenuViewModel", nullptr, {});
  U::UObject* menu = build_.Object(bare, u"VMainMenuViewModel_0");
  EXPECT_FALSE(ContinueOffered(functions)) << "no function";
  // The function below holds this by reference, so the test changes the menu's answer by assigning
  // to it. 0xFF is the test's own signal to throw.
  std::uint8_t answer = 0;
  build_.Function(bare, u"GetContinueVisibility", {{u"ReturnValue", ue::PropertyKind::UInt8}},
                  [&answer](U::UObject*, void* parms) {
                    if (answer == 0xFF) throw std::runtime_error("menu torn down");
                    *static_cast<std::uint8_t*>(parms) = answer;
                  },
                  u"ReturnValue");
  // The class was already looked at through this cache before it had the function, so the cache is
  // emptied for the function to be found.
  cache.Clear();
  EXPECT_FALSE(ContinueOffered(functions));
  answer = 4;
  EXPECT_TRUE(ContinueOffered(functions));
  // A view model whose answer throws is logged like every agent call and offers nothing.
  answer = 0xFF;
  ClearLines();
  // Starts as true, so the false checked below can only come from the call.
  bool offered = true;
  EXPECT_NO_THROW(offered = ContinueOffered(functions));
  EXPECT_FALSE(offered);
  EXPECT_EQ(Lines(), std::vector<std::string>{"4|[UE] Invoke exception fn=GetContinueVisibility what=menu torn down"});
  (void)menu;
}

TEST_F(SaveListTest, GameTextsForKeys) {
  using hly::test::FakeGameTexts;
  // The base is kept so that it can be put back after the check without a module; the lookups that
  // follow need it.
  const std::uintptr_t base = Keel::Core::g_GameBase;
  Keel::Core::g_GameBase = 0;
  EXPECT_EQ(Keel::Control::ResolveGameText("LOC_FN_Chest"), "LOC_FN_Chest") << "no module: the key itself";
  Keel::Core::g_GameBase = base;
  FakeGameTexts::Set("LOC_FN_Chest", u" Chest:");
  FakeGameTexts::Set("LOC_FN_Empty", u"");
  FakeGameTexts::Set("LOC_FN_Cafe", u"Caf\u00E9");
  struct Case {
    const char* key;
    std::string text;
  };
  // A text that is found but empty stays empty, while an unknown key comes back as itself. The
  // result is UTF-8, so the single character U+00E9 becomes the two bytes C3 A9.
  const Case cases[] = {{"LOC_FN_Chest", " Chest:"}, {"LOC_FN_Empty", ""}, {"LOC_FN_Cafe", "Caf\xC3\xA9"},
                        {"LOC_FN_Unknown", "LOC_FN_Unknown"}, {"", ""}, {nullptr, ""}};
  for (const Case& c : cases) EXPECT_EQ(Keel::Control::ResolveGameText(c.key), c.text) << (c.key ? c.key : "null");
  // Four lookups reached the game. The call without a module, the empty key and the null key were
  // answered without asking it.
  EXPECT_EQ(FakeGameTexts::Asked(),
            (std::vector<std::u16string>{u"LOC_FN_Chest", u"LOC_FN_Empty", u"LOC_FN_Cafe", u"LOC_FN_Unknown"}));
  EXPECT_EQ(FakeGameTexts::Reserved(), 4);
  EXPECT_EQ(FakeGameTexts::Held(), 0) << "each found text's share is given back";

  // through a display-name cache, as the agent names things
  DisplayNameCache names([](const std::string& key) { return Keel::Control::ResolveGameText(key.c_str()); });
  // The cache tidies what the lookup returns: " Chest:" loses its space and colon, and for an
  // empty text the last part of the key, Empty, is used.
  EXPECT_EQ(names.DisplayName("LOC_FN_Chest"), "Chest");
  EXPECT_EQ(names.DisplayName("LOC_FN_Empty"), "Empty");
  EXPECT_EQ(names.DisplayName("LOC_FN_Chest"), "Chest");
  // The four earlier lookups plus one each for Chest and Empty make 6; the second request for
  // Chest was answered from the cache.
  EXPECT_EQ(FakeGameTexts::Asked().size(), 6u) << "one lookup per key and cache";
}

}  // namespace agent_entry_test
