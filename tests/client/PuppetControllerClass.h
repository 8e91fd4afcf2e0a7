// The engine's controller classes as the puppet path uses them: "Controller" with its pawn, strafe
// bit and tick flag, possession that links pawn and controller both ways, and "AIController".
#pragma once

#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>

#include <cstring>

#include "client/engine/ue/FPropertyAccessor.h"
#include "hly/standin/ue4ss.h"
#include "hly/text.h"

namespace hly::test {

inline RC::Unreal::UClass* BuildPuppetControllerClasses(standin::ue::WorldBuilder& build, RC::Unreal::UClass* actor,
                                                        Brig::Unreal::FPropertyAccessor& properties) {
  namespace ue = standin::ue;
  using RC::Unreal::UObject;
  RC::Unreal::UClass* controller = build.Class(build.Package(u"/Script/Engine"), u"Controller", actor,
                                               {{u"Pawn", ue::PropertyKind::Object, -1, 1, actor},
                                                {u"bAllowStrafe", ue::PropertyKind::BitBool, -1, 0x01},
                                                {u"Ticking", ue::PropertyKind::Bool}});
  build.Function(controller, u"Possess", {{u"InPawn", ue::PropertyKind::Object}}, [&properties](UObject* self, void* p) {
    UObject* pawn = nullptr;
    std::memcpy(&pawn, p, sizeof pawn);
    properties.SetObjectValue(self, HLY_W("Pawn"), pawn);
    properties.SetObjectValue(pawn, HLY_W("Controller"), self);
  });
  build.Function(controller, u"UnPossess", {}, [&properties](UObject* self, void*) {
    if (UObject* pawn = properties.GetObjectValue(self, HLY_W("Pawn"))) properties.SetObjectValue(pawn, HLY_W("Controller"), nullptr);
    properties.SetObjectValue(self, HLY_W("Pawn"), nullptr);
  });
  build.Function(controller, u"SetActorTickEnabled", {{u"bEnabled", ue::PropertyKind::Bool}},
                 [&properties](UObject* self, void* p) { properties.SetBoolValue(self, HLY_W("Ticking"), *static_cast<bool*>(p)); });
  build.Class(build.Package(u"/Script/AIModule"), u"AIController", controller);
  return controller;
}

}  // namespace hly::test
