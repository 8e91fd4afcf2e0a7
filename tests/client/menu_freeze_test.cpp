// The world behind the game's menus on the UE4SS stand-in: what a freeze stopped is undone every
// frame, and a scene capture on the last gameplay camera becomes the menu's live backdrop.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "client/controls/MenuFreezeControl.h"
#include "client/engine/detours/MenuFreeze.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/ReflectionCache.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "tests/client/EngineWorldFixture.h"

namespace {

namespace ue = hly::standin::ue;
using namespace RC::Unreal;
using Kind = ue::PropertyKind;
using Keel::Control::MenuFreezeControl;

std::int32_t g_menuId = 0;
std::int32_t GAME_CALL CurrentMenu() { return g_menuId; }

// Views the parameter block of an engine call as a T at a byte offset. The offset has to match the
// property layout declared beside the stub: after an 8-byte object pointer, an Int32 Width is read
// at 8 and the next Int32 at 12. Nothing checks the type or the bounds, so a changed property list
// needs its Slot offsets changed with it.
template <class T>
T& Slot(void* parms, std::size_t offset) {
  return *reinterpret_cast<T*>(static_cast<std::uint8_t*>(parms) + offset);
}

// Builds a small reflected engine world whose functions are stubs. The stubs record what the
// control did (destroyed_, finished_, attached_, rules_, brushes_) and answer from members that a
// test may change between frames (viewTarget_, fov_, failCapture_). The usual course of a test is
// a gameplay Frame() that caches the camera, then g_menuId and Freeze(), then a second Frame()
// whose log lines and recorded calls are compared.
class MenuPreviewTest : public hly::test::EngineWorldFixture {
 protected:
  // player_ keeps the address of the global's slot, not a character. The slot starts out null, and
  // this has to run before the last statement of SetUp, which writes character_ through that
  // address.
  void PlaceImage(hly::test::GameImageBuilder& image) override {
    image.Global<void*>(Keel::Game::Offsets::ConsoleManager, nullptr);
    player_ = image.Global<void*>(Keel::Game::Offsets::PlayerCharacter, nullptr);
    image.Function(Keel::Game::Offsets::CurrentMenuId, reinterpret_cast<const void*>(&CurrentMenu));
  }
  void SetUp() override {
    EngineWorldFixture::SetUp();
    g_menuId = 0;
    // Engine library lookups kept from an earlier test are dropped before the library is installed
    // again, because this test builds its own classes and objects.
    Keel::Control::ForgetEngineLibraryLookupsForTesting();
    ue::EngineLibrary::Install(build_);
    UObject* umg = build_.Package(u"/Script/UMG");
    UObject* game = build_.Package(u"/Script/Corvale");
    UClass* component = build_.Class(engine_, u"ActorComponent", nullptr);
    // Destruction stub. It notes the component and writes its flag byte before DestroyObject,
    // while the object is still there to be written to. Tests compare the noted pointer but do not
    // read through it.
    build_.Function(component, u"K2_DestroyComponent", {{u"Object", Kind::Object}}, [this](UObject* self, void*) {
      destroyed_.push_back(self);
      reinterpret_cast<std::uint8_t*>(self)[0xB] |= 0x20;
      ue::DestroyObject(self);
    });
    UClass* scene = build_.Class(engine_, u"SceneComponent", component);
    build_.Function(scene, u"K2_AttachToComponent",
                    {{u"Parent", Kind::Object}, {u"SocketName", Kind::Name}, {u"LocationRule", Kind::UInt8},
                     {u"RotationRule", Kind::UInt8}, {u"ScaleRule", Kind::UInt8}, {u"bWeldSimulatedBodies", Kind::Bool},
                     {u"ReturnValue", Kind::Bool}},
                    [this](UObject* self, void* p) {
                      attached_ = {self, Slot<UObject*>(p, 0)};
                      // The parent pointer fills bytes 0 to 7 and the socket name 8 to 15, so the
                      // three one-byte rules for location, rotation and scale follow at 16, 17 and
                      // 18.
                      rules_ = {Slot<std::uint8_t>(p, 16), Slot<std::uint8_t>(p, 17), Slot<std::uint8_t>(p, 18)};
                    },
                    u"ReturnValue");
    // The 16 bytes of ShowFlagSettings are an array header, a pointer and two 32-bit counts. The
    // tests read them as TArray<ShowFlag>.
    captureClass_ = build_.Class(engine_, u"SceneCaptureComponent2D", scene,
                                 {{.name = u"ShowFlagSettings", .kind = Kind::Struct, .structSize = 16},
                                  {.name = u"TextureTarget", .kind = Kind::Object},
                                  {.name = u"CaptureSource", .kind = Kind::UInt8},
                                  {.name = u"FOVAngle", .kind = Kind::Float}});
    UClass* cameraComponent = build_.Class(engine_, u"CameraComponent", scene, {{.name = u"FieldOfView", .kind = Kind::Float}});
    actorClass_ = build_.Class(engine_, u"Actor", nullptr, {{.name = u"CameraComponent", .kind = Kind::Object}});
    build_.Function(actorClass_, u"K2_GetActorLocation", {{.name = u"ReturnValue", .kind = Kind::Struct, .structSize = 24}},
                    [this](UObject*, void* p) { std::memcpy(p, location_, sizeof location_); }, u"ReturnValue");
    // The explicit offsets carry the alignment gaps of the real parameter block: the transform
    // starts at 16 rather than right after the bool at 8, ends at 16 + 96 = 112 where the deferred
    // flag sits, and the returned pointer is aligned up to 120.
    build_.Function(actorClass_, u"AddComponentByClass",
                    {{.name = u"Class", .kind = Kind::Class},
                     {.name = u"bManualAttachment", .kind = Kind::Bool},
                     {.name = u"RelativeTransform", .kind = Kind::Struct, .offset = 16, .structSize = 96},
                     {.name = u"bDeferredFinish", .kind = Kind::Bool, .offset = 112},
                     {.name = u"ReturnValue", .kind = Kind::Object, .offset = 120}},
                    [this](UObject* self, void* p) {
                      EXPECT_EQ(Slot<UObject*>(p, 0), captureClass_);
                      EXPECT_EQ(Slot<std::uint8_t>(p, 112), 1) << "deferred finish";
                      // The transform begins with a rotation quaternion of four doubles, so its W
                      // lies 24 bytes in. For the identity rotation W is 1. Translation and scale
                      // follow at 32 and 64 bytes, which is where the next check gets its offset.
                      EXPECT_EQ(Slot<double>(p, 16 + 24), 1.0) << "identity rotation";
                      EXPECT_EQ(Slot<double>(p, 16 + 64), 1.0) << "unit scale";
                      // With failCapture_ set, the engine seems to refuse the component. Otherwise
                      // the new capture gets the calling actor as its outer, which the first test
                      // checks through GetOuterPrivate().
                      Slot<UObject*>(p, 120) = failCapture_ ? nullptr : build_.Object(captureClass_, Next(u"Capture"), self);
                    },
                    u"ReturnValue");
    // Second half of a deferred add. The component is recorded here, so a second entry in
    // finished_ would mean that a preview was built again.
    build_.Function(actorClass_, u"FinishAddComponent",
                    {{.name = u"Component", .kind = Kind::Object},
                     {.name = u"bManualAttachment", .kind = Kind::Bool},
                     {.name = u"RelativeTransform", .kind = Kind::Struct, .offset = 16, .structSize = 96}},
                    [this](UObject*, void* p) { finished_.push_back(Slot<UObject*>(p, 0)); });
    UClass* controllerClass = build_.Class(engine_, u"Controller", actorClass_);
    // viewTarget_ is read when the call comes in, not when the stub is built, so a test can take
    // the camera away and give it back between frames.
    build_.Function(controllerClass, u"GetViewTarget", {{u"ReturnValue", Kind::Object}},
                    [this](UObject*, void* p) { Slot<UObject*>(p, 0) = viewTarget_; }, u"ReturnValue");
    UClass* playerController = build_.Class(engine_, u"PlayerController", controllerClass,
                                            {{.name = u"PlayerCameraManager", .kind = Kind::Object}});
    build_.Function(playerController, u"GetViewportSize", {{u"SizeX", Kind::Int32}, {u"SizeY", Kind::Int32}},
                    [](UObject*, void* p) {
                      Slot<std::int32_t>(p, 0) = 1920;
                      Slot<std::int32_t>(p, 4) = 1080;
                    });
    UClass* cameraManager = build_.Class(engine_, u"PlayerCameraManager", actorClass_);
    build_.Function(cameraManager, u"GetFOVAngle", {{u"ReturnValue", Kind::Float}},
                    [this](UObject*, void* p) { Slot<float>(p, 0) = fov_; }, u"ReturnValue");
    UClass* rendering = build_.Class(engine_, u"KismetRenderingLibrary", nullptr);
    UClass* renderTarget = build_.Class(engine_, u"TextureRenderTarget2D", nullptr);
    // The colour is four floats aligned to 4 bytes, so it can start at 20, right behind the
    // one-byte format and its padding. Its alpha is at 20 + 12 = 32, the two bools follow at 36
    // and 37, and the returned pointer is aligned to 40.
    build_.Function(rendering, u"CreateRenderTarget2D",
                    {{.name = u"WorldContextObject", .kind = Kind::Object},
                     {.name = u"Width", .kind = Kind::Int32},
                     {.name = u"Height", .kind = Kind::Int32},
                     {.name = u"Format", .kind = Kind::UInt8},
                     {.name = u"ClearColor", .kind = Kind::Struct, .offset = 20, .structSize = 16},
                     {.name = u"bAutoGenerateMipMaps", .kind = Kind::Bool, .offset = 36},
                     {.name = u"bSupportUAVs", .kind = Kind::Bool, .offset = 37},
                     {.name = u"ReturnValue", .kind = Kind::Object, .offset = 40}},
                    [this, renderTarget](UObject*, void* p) {
                      EXPECT_EQ(Slot<std::int32_t>(p, 8), 1920);
                      EXPECT_EQ(Slot<std::uint8_t>(p, 16), 3);
                      EXPECT_EQ(Slot<float>(p, 32), 1.0f) << "opaque black";
                      Slot<UObject*>(p, 40) = build_.Object(renderTarget, Next(u"RenderTarget"));
                    },
                    u"ReturnValue");
    UClass* image = build_.Class(umg, u"Image", nullptr);
    // Calls are appended in order as pairs of image and resource. Repeats therefore stay visible,
    // and so does a null resource, which is how a cleared brush shows up.
    build_.Function(image, u"SetBrushResourceObject", {{u"ResourceObject", Kind::Object}},
                    [this](UObject* self, void* p) { brushes_.emplace_back(self, Slot<UObject*>(p, 0)); });
    // The offset 0x420 has to agree with the memcpy further down that stores backgroundImage_ in
    // the widget. The World and Level offsets below are tied in the same way to WorldFlags() and
    // to the settings pointer.
    UClass* background = build_.Class(game, u"VBackgroundWidgetBase", nullptr,
                                      {{.name = u"Image", .kind = Kind::Object, .offset = 0x420}});
    UClass* worldClass = build_.Class(engine_, u"World", nullptr, {{.name = u"Flags", .kind = Kind::UInt8, .offset = 0x13D}});
    UClass* levelClass = build_.Class(engine_, u"Level", nullptr, {{.name = u"Settings", .kind = Kind::Object, .offset = 0x2A0}});

    world_ = build_.Object(worldClass, u"World_0");
    level_ = build_.Object(levelClass, u"PersistentLevel", world_);
    // The level's settings pointer leads to the fixture's plain byte array, so Dilations() and
    // Dilation() work on the very floats that the control restores.
    std::memcpy(reinterpret_cast<std::uint8_t*>(level_) + 0x2A0, &settingsPtr_, sizeof settingsPtr_);
    // With both dilations at 1 a freeze has nothing to restore here, and the first test can expect
    // a log without such lines.
    Dilations(1.0f, 1.0f);
    pawn_ = build_.Object(actorClass_, u"PlayerPawn_0", level_);
    camera_ = build_.Object(actorClass_, u"Camera_0", level_);
    cameraComponent_ = build_.Object(cameraComponent, u"CameraComponent_0", camera_);
    accessor_.SetObjectValue(camera_, u"CameraComponent", cameraComponent_);
    controller_ = build_.Object(playerController, u"PlayerController_0", level_);
    ue::EngineLibrary::SetPlayerController(controller_);
    accessor_.SetObjectValue(controller_, u"PlayerCameraManager", build_.Object(cameraManager, u"CameraManager_0", level_));
    viewTarget_ = camera_;
    backgroundImage_ = build_.Object(image, u"Image_0");
    backdrop_ = build_.Object(background, u"Backdrop_0");
    std::memcpy(reinterpret_cast<std::uint8_t*>(backdrop_) + 0x420, &backgroundImage_, sizeof backgroundImage_);
    // The player character's link to its Unreal object: +0x48, then +0x08.
    std::memcpy(character_.data() + 0x48, &linkPtr_, sizeof linkPtr_);
    // Completes the chain from character_ over link_ to the pawn. The next statement publishes the
    // character through the global, so the chain is whole by the time it can be followed.
    std::memcpy(link_.data() + 0x08, &pawn_, sizeof pawn_);
    *player_ = character_.data();
  }
  // The hooks keep their freezes outside this object, so a freeze left over would reach the next
  // test. frozen_ says how many unfreezes are still owed. The stale clear then drops whatever the
  // hooks still hold, before the base class takes the engine world down.
  void TearDown() override {
    while (frozen_ > 0) Unfreeze();
    Keel::Hooks::ClearStaleBypassedFreezes();
    EngineWorldFixture::TearDown();
  }
  // One counter serves all stems, so RenderTarget_0 can be followed by Capture_1. Just its last
  // digit is used: names of the same stem can repeat once ten objects were made.
  std::u16string Next(const char16_t* stem) { return std::u16string(stem) + u"_" + std::u16string(1, u'0' + (made_++ % 10)); }
  // Reports a menu freeze during gameplay, which the hook swallows by answering true. On failure
  // ASSERT_TRUE leaves this helper before the increment, so frozen_ counts swallowed freezes and
  // TearDown does not undo more than there were.
  void Freeze() {
    const FName reason(u"MenuStateHandler::UpdateMenuState", RC::Unreal::FNAME_Add);
    ASSERT_TRUE(Keel::Hooks::BypassFreeze(&reason, true, true));
    ++frozen_;
  }
  // The reason text must equal the one in Freeze(), because the hook pairs a freeze and an
  // unfreeze by their reason. One call takes back one Freeze().
  void Unfreeze() {
    const FName reason(u"MenuStateHandler::UpdateMenuState", RC::Unreal::FNAME_Add);
    Keel::Hooks::BypassUnfreeze(&reason);
    --frozen_;
  }
  void Dilations(float cinematic, float demo) {
    std::memcpy(settings_.data() + 0x3CC, &cinematic, 4);
    std::memcpy(settings_.data() + 0x3D0, &demo, 4);
  }
  float Dilation(std::size_t at) const {
    float v;
    std::memcpy(&v, settings_.data() + at, 4);
    return v;
  }
  std::uint8_t& WorldFlags() { return reinterpret_cast<std::uint8_t*>(world_)[0x13D]; }
  // Frames with and without their log lines; the menu-freeze hooks' bookkeeping lines are left out.
  std::vector<std::string> Frame(bool loading = false) {
    // Earlier lines go first, so the result holds just what this one Restore() logged.
    ClearLines();
    control_.Restore(loading);
    std::vector<std::string> lines;
    for (const auto& line : Lines()) {
      if (line.find("[MenuFreeze] BYPASSED") == std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // Finds the capture the control made, or null if there is none. Destroyed captures can still
  // turn up in the object search, hence the check for a live object.
  UObject* Capture() {
    std::vector<UObject*> captures;
    UObjectGlobals::FindAllOf(u"SceneCaptureComponent2D", captures);
    for (UObject* c : captures) {
      if (Keel::Control::IsLiveObject(c)) return c;
    }
    return nullptr;
  }

  void** player_ = nullptr;
  std::array<std::uint8_t, 0x100> character_{};
  std::array<std::uint8_t, 0x20> link_{};
  std::array<std::uint8_t, 0x400> settings_{};
  // memcpy copies from an address, so the pointers planted in character_ and the level need
  // variables of their own to be copied from.
  void* linkPtr_ = link_.data();
  void* settingsPtr_ = settings_.data();
  UClass *captureClass_ = nullptr, *actorClass_ = nullptr;
  UObject *world_ = nullptr, *level_ = nullptr, *pawn_ = nullptr, *camera_ = nullptr, *cameraComponent_ = nullptr;
  UObject *controller_ = nullptr, *viewTarget_ = nullptr, *backgroundImage_ = nullptr, *backdrop_ = nullptr;
  // Copied out whole by the K2_GetActorLocation stub. Three doubles are 24 bytes, the structSize
  // of its return value.
  double location_[3] = {100.5, -20.25, 3000.0};
  float fov_ = 90.0f;
  bool failCapture_ = false;
  int made_ = 0;
  int frozen_ = 0;
  std::vector<UObject*> destroyed_, finished_;
  std::pair<UObject*, UObject*> attached_{};
  std::array<std::uint8_t, 3> rules_{};
  std::vector<std::pair<UObject*, UObject*>> brushes_;
  // Declaration order matters: the accessor and the caller are built from these caches, and
  // control_ from those two. Members are built from top to bottom and destroyed in reverse.
  Brig::Unreal::ReflectionCache properties_, functions_;
  Brig::Unreal::FPropertyAccessor accessor_{properties_};
  Brig::Unreal::UFunctionCaller caller_{functions_};
  MenuFreezeControl control_{caller_, accessor_};
};

// Laid out like one element of the ShowFlagSettings array, since the tests cast the raw property
// to TArray<ShowFlag>. Member order and sizes have to match what the control writes there.
struct ShowFlag {
  FString name;
  bool enabled;
};

// Follows one preview from the cached camera to its teardown. The camera must be cached by a
// gameplay frame before the freeze, and the attach line combines answers of several stubs: the
// viewport size, the field of view and the one background widget.
TEST_F(MenuPreviewTest, GameplayCachesTheCameraAndAFreezeShowsItsLivePictureBehindTheMenu) {
  double cached[3] = {};
  EXPECT_FALSE(control_.TryGetCachedView(cached));
  EXPECT_EQ(Frame(), std::vector<std::string>{});
  ASSERT_TRUE(control_.TryGetCachedView(cached));
  EXPECT_EQ(cached[0], 100.5);
  EXPECT_EQ(cached[2], 3000.0);

  g_menuId = 1001;
  Freeze();
  EXPECT_EQ(Frame(), (std::vector<std::string>{
                         "0|[MenuPreview] Console command: fx.Niagara.Scalability.CullingMode 1",
                         "0|[MenuPreview] World capture attached to Camera_0 (1920x1080, fov=90, backgrounds=1)."}));
  UObject* capture = Capture();
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->GetOuterPrivate(), camera_);
  EXPECT_EQ(finished_, std::vector<UObject*>{capture});
  EXPECT_EQ(attached_, (std::pair<UObject*, UObject*>{capture, cameraComponent_}));
  EXPECT_EQ(rules_, (std::array<std::uint8_t, 3>{2, 2, 1}));
  UObject* target = accessor_.GetObjectValue(capture, u"TextureTarget");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*static_cast<std::uint8_t*>(accessor_.GetValuePtr(capture, u"CaptureSource")), 2);
  EXPECT_EQ(*static_cast<float*>(accessor_.GetValuePtr(capture, u"FOVAngle")), 90.0f);
  auto& flags = *static_cast<TArray<ShowFlag>*>(accessor_.GetValuePtr(capture, u"ShowFlagSettings"));
  ASSERT_EQ(flags.Num(), 2);
  EXPECT_EQ(std::u16string(flags[0].name.GetCharArray()), u"DynamicShadows");
  EXPECT_FALSE(flags[0].enabled);
  EXPECT_EQ(std::u16string(flags[1].name.GetCharArray()), u"Water");
  EXPECT_TRUE(flags[1].enabled);
  // The test empties the array itself, since its strings were allocated while the preview was
  // built. It has to happen here, as Unfreeze() and the frame after it destroy the capture.
  flags.Empty();
  EXPECT_EQ(brushes_, (std::vector<std::pair<UObject*, UObject*>>{{backgroundImage_, target}}));

  EXPECT_EQ(Frame(), std::vector<std::string>{}) << "the preview exists: nothing is built again";
  EXPECT_EQ(finished_.size(), 1u);
  EXPECT_EQ(brushes_.size(), 2u) << "the backdrop is pointed at the picture every frame";

  Unfreeze();
  EXPECT_EQ(Frame(), (std::vector<std::string>{"0|[MenuPreview] Console command: fx.Niagara.Scalability.CullingMode 0",
                                               "0|[MenuPreview] Capture torn down."}));
  EXPECT_EQ(destroyed_, std::vector<UObject*>{capture});
  // The quiet frame in between added no command, so the setting was switched once when the preview
  // appeared and once when it went.
  EXPECT_EQ(ue::EngineLibrary::ConsoleTranscript(),
            (std::vector<std::u16string>{u"fx.Niagara.Scalability.CullingMode 1", u"fx.Niagara.Scalability.CullingMode 0"}));
}

TEST_F(MenuPreviewTest, AFreezeUndoesWhatTheGameStoppedOnItsFirstFrame) {
  Frame();
  g_menuId = 1005;  // no backdrop: only the restoring is seen
  Freeze();
  RC::Unreal::UObject* context = pawn_;
  // Laid out like the parameters of SetEnableWorldRendering: the context object first, then the
  // flag.
  struct {
    UObject* context;
    bool enable;
  } off{context, false};
  ASSERT_TRUE(caller_.CallWithParams(UObjectGlobals::StaticFindObject(nullptr, nullptr, u"/Script/Engine.Default__GameplayStatics"),
                                     u"SetEnableWorldRendering", &off));
  // The restore has to clear the two bits of 0x0C and leave their neighbour alone: 0x0D without
  // 0x0C is 0x01, the value checked below.
  WorldFlags() = 0x0C | 0x01;
  Dilations(0.5f, 0.25f);
  EXPECT_EQ(Frame(), (std::vector<std::string>{"0|[MenuFreeze] Re-enabled world rendering.",
                                               "0|[MenuFreeze] Cleared bPlayersOnly.",
                                               "0|[MenuFreeze] CinematicTimeDilation was 0.5, restoring 1.",
                                               "0|[MenuFreeze] DemoPlayTimeDilation was 0.25, restoring 1.",
                                               "0|[MenuPreview] No backdrop for menu 0x3ED, world stays visible."}));
  EXPECT_TRUE(ue::EngineLibrary::WorldRendering());
  EXPECT_EQ(WorldFlags(), 0x01);
  EXPECT_EQ(Dilation(0x3CC), 1.0f);
  EXPECT_EQ(Dilation(0x3D0), 1.0f);
  // Everything was put back and the note about menu 1005 (0x3ED) was already given, so a second
  // frame of the same freeze is silent.
  EXPECT_EQ(Frame(), std::vector<std::string>{});
}

// The freeze lasts for the whole test. The preview goes when the menu changes to one without a
// backdrop, comes back with menu 1001, and goes again on a loading frame although menu and freeze
// are unchanged.
TEST_F(MenuPreviewTest, MenusWithoutBackdropAndLoadsTearThePreviewDown) {
  Frame();
  g_menuId = 1001;
  Freeze();
  Frame();
  ASSERT_TRUE(control_.HasPreview());
  g_menuId = 1005;
  EXPECT_EQ(Frame(), (std::vector<std::string>{"0|[MenuPreview] No backdrop for menu 0x3ED, world stays visible.",
                                               "0|[MenuPreview] Console command: fx.Niagara.Scalability.CullingMode 0",
                                               "0|[MenuPreview] Capture torn down."}));
  EXPECT_EQ(Frame(), std::vector<std::string>{}) << "the same menu again: logged once";
  g_menuId = 1001;
  Frame();
  EXPECT_TRUE(control_.HasPreview());
  EXPECT_EQ(Frame(true), (std::vector<std::string>{"0|[MenuPreview] Console command: fx.Niagara.Scalability.CullingMode 0",
                                                   "0|[MenuPreview] Capture torn down."}));
  EXPECT_FALSE(control_.HasPreview());
}

TEST_F(MenuPreviewTest, ALoadingFrameNeverCachesTheCameraAndANoFovCameraUsesItsComponent) {
  // A view target is there already, so it is the loading flag alone that keeps the camera out of
  // the cache.
  Frame(true);
  double cached[3];
  EXPECT_FALSE(control_.TryGetCachedView(cached));
  fov_ = 0;  // the camera manager answers nothing useful
  *static_cast<float*>(accessor_.GetValuePtr(cameraComponent_, u"FieldOfView")) = 75.0f;
  Frame();
  g_menuId = 1001;
  Freeze();
  const auto lines = Frame();
  ASSERT_FALSE(lines.empty());
  // Just the last line is compared, because the console command is logged before it. The 75 comes
  // from the component, as the camera manager answered 0.
  EXPECT_EQ(lines.back(), "0|[MenuPreview] World capture attached to Camera_0 (1920x1080, fov=75, backgrounds=1).");
  EXPECT_EQ(*static_cast<float*>(accessor_.GetValuePtr(Capture(), u"FOVAngle")), 75.0f);
  static_cast<TArray<ShowFlag>*>(accessor_.GetValuePtr(Capture(), u"ShowFlagSettings"))->Empty();
}

TEST_F(MenuPreviewTest, TheGamesScreenshotSwapKeepsTheLiveBackdrop) {
  EXPECT_FALSE(control_.ResetBackgroundImage(backdrop_)) << "no picture yet";
  EXPECT_FALSE(control_.ResetBackgroundImage(nullptr));
  Frame();
  g_menuId = 1001;
  Freeze();
  Frame();
  UObject* target = accessor_.GetObjectValue(Capture(), u"TextureTarget");
  static_cast<TArray<ShowFlag>*>(accessor_.GetValuePtr(Capture(), u"ShowFlagSettings"))->Empty();
  // Forgets the brush that Frame() set, so that the comparison below sees the swap alone.
  brushes_.clear();
  ASSERT_TRUE(control_.ResetBackgroundImage(backdrop_));
  ClearLines();
  control_.KeepBackdropOnScreenshotSwap(backdrop_);
  // The brush is cleared first and pointed at the capture's target afterwards. The order is the
  // point of the test, since the later call decides what the widget shows.
  EXPECT_EQ(brushes_, (std::vector<std::pair<UObject*, UObject*>>{{backgroundImage_, nullptr}, {backgroundImage_, target}}));
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "0|[MenuPreview] Kept live backdrop across the game's screenshot swap on Backdrop_0."});
}

// Covers two ways to end up without a preview. Without a view target the gameplay frame caches
// nothing, and the freeze says so once. With the camera back, the add itself fails, and the single
// expected line shows that no console command was sent for a capture that does not exist.
TEST_F(MenuPreviewTest, NoCameraAndAFailedCaptureAreNamed) {
  viewTarget_ = nullptr;
  Frame();
  g_menuId = 1001;
  Freeze();
  EXPECT_EQ(Frame(), std::vector<std::string>{"0|[MenuPreview] No cached gameplay camera yet."});
  EXPECT_EQ(Frame(), std::vector<std::string>{});
  Unfreeze();
  viewTarget_ = camera_;
  failCapture_ = true;
  // The freeze is lifted here, so this frame counts as gameplay and caches the camera. g_menuId is
  // still 1001 for the freeze that follows.
  Frame();
  Freeze();
  EXPECT_EQ(Frame(), std::vector<std::string>{"0|[MenuPreview] Failed to add scene capture to Camera_0."});
  EXPECT_FALSE(control_.HasPreview());
}

}  // namespace
