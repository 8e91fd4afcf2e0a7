/*
 * Builds a small set of Unreal classes and, for each simulated pairing, an actor with a feature, a
 * reference component and a form that carries the ids. The constructor sets up the classes once;
 * Spawn creates and links the objects without announcing them, RunPairing sends the pairing event
 * to the feature, and Pair does both, with the OnSpawned callback and the paired flag in between.
 */
#include "tests/support/game/ksr/PairingBridge.h"

#include <cstring>
#include <string>

#include "hly/standin/ue4ss.h"
#include "hly/text.h"

namespace hly::test {

namespace ue = hly::standin::ue;
using RC::Unreal::UObject;

namespace {
// Field offsets inside the objects, fixed when the classes are built.
template <typename T>
void SetProperty(UObject* object, const char16_t* name, T value) {
  // The value is written raw, so T has to match the property's declared kind; a name the class
  // chain lacks leaves the object unchanged.
  auto* at = static_cast<T*>(object->GetValuePtrByPropertyNameInChain(hly::FromU16(name).c_str()));
  if (at != nullptr) *at = value;
}
}  // namespace

PairingBridge::PairingBridge(RC::Unreal::UClass* actorClass) {
  ue::WorldBuilder world;
  UObject* engine = world.Package(u"/Script/Engine");
  UObject* game = world.Package(u"/Script/KSRBridge");
  // A class passed in wins, then one already registered under the engine's path; a new one is
  // built only when both are absent.
  actorClass_ = actorClass != nullptr ? actorClass
                                      : static_cast<RC::Unreal::UClass*>(RC::Unreal::UObjectGlobals::StaticFindObject<RC::Unreal::UClass*>(nullptr, nullptr, STR("/Script/Engine.Actor")));
  if (actorClass_ == nullptr) actorClass_ = world.Class(engine, u"Actor", nullptr);
  formClass_ = world.Class(game, u"KSRForm", nullptr, {{u"m_formID", ue::PropertyKind::UInt32}, {u"FormType", ue::PropertyKind::UInt8}});
  // The return value is the only parameter, so it sits at the start of the parameter block.
  world.Function(formClass_, u"GetFormType", {{u"ReturnValue", ue::PropertyKind::UInt8}},
                 [](UObject* self, void* parms) {
                   *static_cast<std::uint8_t*>(parms) =
                       *static_cast<std::uint8_t*>(self->GetValuePtrByPropertyNameInChain(STR("FormType")));
                 },
                 u"ReturnValue");
  componentClass_ = world.Class(game, u"VKSRObjectRefComponent", nullptr,
                                {{u"FormIDInstance", ue::PropertyKind::UInt32},
                                 {u"KSRForm", ue::PropertyKind::Object, -1, 1, formClass_},
                                 {u"bIsPaired", ue::PropertyKind::Bool}});
  featureClass_ = world.Class(game, u"VPairingFeature", nullptr,
                              {{u"ObjectRefComponent", ue::PropertyKind::Object, -1, 1, componentClass_}});
  initialize_ = world.Function(featureClass_, u"InitializeFeaturePairing", {});
}

PairingBridge::Paired PairingBridge::Spawn(std::uint32_t refId, std::uint32_t baseFormId, std::uint8_t formType) {
  ue::WorldBuilder world;
  const int serial = serial_++;
  // The letter advances with each spawn and the digit every 26: serial 27 gives Paired_B1. After
  // 260 spawns the names start over.
  const std::u16string n = std::u16string(u"Paired_") + static_cast<char16_t>(u'A' + (serial % 26)) +
                           static_cast<char16_t>(u'0' + (serial / 26) % 10);
  UObject* actor = world.Object(actorClass_, n);
  UObject* feature = world.Object(featureClass_, u"PairingFeature", actor);
  UObject* component = world.Object(componentClass_, u"ObjectRef", actor);
  UObject* form = world.Object(formClass_, u"Form", component);
  SetProperty<std::uint32_t>(form, u"m_formID", baseFormId);
  SetProperty<std::uint8_t>(form, u"FormType", formType);
  SetProperty<std::uint32_t>(component, u"FormIDInstance", refId);
  SetProperty<UObject*>(component, u"KSRForm", form);
  SetProperty<UObject*>(feature, u"ObjectRefComponent", component);
  return {actor, component};
}

void PairingBridge::RunPairing(const Paired& paired) {
  // The feature is the actor's first inner of the feature class: found again by name.
  UObject* feature = RC::Unreal::UObjectGlobals::StaticFindObject(featureClass_, paired.actor, STR("PairingFeature"));
  if (feature != nullptr) feature->ProcessEvent(initialize_, nullptr);
}

PairingBridge::Paired PairingBridge::Pair(std::uint32_t refId, std::uint32_t baseFormId, std::uint8_t formType) {
  Paired paired = Spawn(refId, baseFormId, formType);
  if (OnSpawned) OnSpawned(paired.actor);
  // Set after OnSpawned and before the event: the callback runs while the flag is still unset, and
  // whatever handles the event finds it true.
  SetProperty<bool>(paired.component, u"bIsPaired", true);
  RunPairing(paired);
  return paired;
}

}  // namespace hly::test
