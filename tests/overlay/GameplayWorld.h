// A game world for the overlay's gameplay tests, on the UE4SS stand-in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "hly/standin/ue4ss.h"
#include "hly/standin/ue4ss_widgets.h"
#include "tests/support/game/FakeRhi.h"
#include "tests/support/sandbox/Sandbox.h"

namespace hly::test {

namespace U = RC::Unreal;

// A game world for gameplay: the widget library, the plug-in's widget class with its Forward
// functions, a level, the seed image beside the runtime and the engine's image import.
struct GameplayWorld {
  // The engine's image import gives each texture its resource in the fake image's RHI.
  GameplayWorld(const hly::test::Sandbox& sandbox, hly::test::FakeRhi& rhi) {
    namespace ue = hly::standin::ue;
    using K = ue::PropertyKind;
    sandbox.Write(u"C:\\Game\\Mods\\HalyardCef\\dlls\\cef-seed.png", std::string("\x89PNG\r\n\x1a\n", 8));
    ue::Reset();
    ue::SetGameThread();
    U::UClass* userWidget = ue::WidgetLibrary::Install(world);
    overlay = world.Class(world.Package(u"/Game/Mods/HalyardCef/WBP_HalyardBrowser"), u"WBP_HalyardBrowser_C", userWidget);
    auto* slate = world.Package(u"/Script/SlateCore");
    ue::PropertySpec key{u"InKeyEvent", K::Struct, 0};
    key.structType = world.Struct(slate, u"KeyEvent", {{u"KeyCode", K::Int32, 60}});
    forwardKey = world.Function(overlay, u"ForwardKey",
                                {key, {u"bUp", K::Bool, 64}, {u"bShift", K::Bool, 65}, {u"bControl", K::Bool, 66},
                                 {u"bAlt", K::Bool, 67}, {u"ReturnValue", K::Bool, 68}},
                                {}, u"ReturnValue");
    U::UObject* engine = world.Package(u"/Script/Engine");
    level = world.Object(world.Class(engine, u"World", nullptr), u"Level");
    // The engine's image import makes a texture of the engine's size with its platform data and
    // rendering resource (the seed image is 512 x 512).
    ue::RenderingLibrary::Install(
        world,
        world.Class(engine, u"Texture2D", nullptr,
                    {{u"Fields", K::Struct, -1, 1, nullptr, nullptr, K::Int32, K::Int32, 0x200}}),
        [&rhi](U::UObject* texture) { rhi.GiveResource(texture, 512, 512); });
    // The widget as authored: a canvas whose first child is the image drawing the browser.
    ue::WidgetLibrary::SetTree(overlay,
                               {ue::WidgetLibrary::UmgClass(u"CanvasPanel"), ue::WidgetLibrary::UmgClass(u"Image")});
  }
  ~GameplayWorld() { hly::standin::ue::Reset(); }

  // The first local player's controller, as GameplayStatics:GetPlayerController answers it, with
  // its mouse cursor shown or not.
  void AddPlayerController(bool showMouseCursor) {
    namespace ue = hly::standin::ue;
    using K = ue::PropertyKind;
    U::UObject* engine = world.Package(u"/Script/Engine");
    U::UClass* controllerClass = world.Class(engine, u"PlayerController", nullptr, {{u"bShowMouseCursor", K::Bool}});
    controller = world.Object(controllerClass, u"PlayerController_0");
    auto* property = static_cast<U::FBoolProperty*>(controller->GetPropertyByNameInChain(HLY_W("bShowMouseCursor")));
    auto* byte = reinterpret_cast<std::uint8_t*>(controller) + property->GetOffset_Internal() + property->GetByteOffset();
    *byte = showMouseCursor ? static_cast<std::uint8_t>(*byte | property->GetFieldMask())
                            : static_cast<std::uint8_t>(*byte & ~property->GetFieldMask());
    U::UClass* statics = world.Class(engine, u"GameplayStatics", nullptr);
    U::UObject* answer = controller;
    world.Function(statics, u"GetPlayerController",
                   {{u"WorldContextObject", K::Object, 0}, {u"PlayerIndex", K::Int32, 8}, {u"ReturnValue", K::Object, 16}},
                   [answer](U::UObject*, void* parms) { std::memcpy(static_cast<std::uint8_t*>(parms) + 16, &answer, 8); },
                   u"ReturnValue");
  }

  hly::standin::ue::WorldBuilder world;
  U::UClass* overlay = nullptr;
  U::UFunction* forwardKey = nullptr;
  U::UObject* level = nullptr;
  U::UObject* controller = nullptr;
};

}  // namespace hly::test
