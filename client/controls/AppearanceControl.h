// Reads and writes the look of a character pawn (sex, race and the customisation its phenotype object
// keeps), asks its pairing components to rebuild the body, and copies the look onto the mirror of its
// base form. Keeps no copy: every call reads or writes the live pawn through reflection. Game thread.
#pragma once

// Ahead of the SDK's headers: its string helpers use std::replace without including <algorithm>.
#include <algorithm>
#include <Unreal/FProperty.hpp>
#include <Unreal/Property/FMapProperty.hpp>
#include <Unreal/UObject.hpp>

#include <cstdint>

#include "client/contracts/ControlContracts.h"
#include "client/engine/ue/FMapAccessor.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UnrealValues.h"

namespace Keel::Control {

// The phenotype object's object and integer rows, in the order the sync system calls them.
#define HLY_APPEARANCE_OBJECT_ROWS(X) \
  X(EyeMaterial) X(FaceMorphsSource) X(FaceBaseMesh) X(SkinParameterDefinitions) X(Hair) X(Eyebrows) X(Mustache) X(Beard)
#define HLY_APPEARANCE_INT_ROWS(X)                                                                        \
  X(SenescenceLevel) X(CustomisationEyeMaterialIndex) X(CustomisationHairIndex) X(CustomisationEyebrowsIndex) \
      X(CustomisationMustacheIndex) X(CustomisationBeardIndex)

class AppearanceControl final : public Contract::AppearanceControl {
 public:
  template <class K, class V>
  using NativeMap = Brig::Unreal::FMapAccessor::NativeMap<K, V>;
  using NameFloatMap = NativeMap<Brig::Unreal::FNameKey, float>;
  using NameColorMap = NativeMap<Brig::Unreal::FNameKey, Brig::Unreal::LinearColor>;
  using NameObjectMap = NativeMap<Brig::Unreal::FNameKey, UObject*>;
  using ByteColorMap = NativeMap<std::uint8_t, Brig::Unreal::LinearColor>;

  AppearanceControl(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::FMapAccessor& maps,
                    Brig::Unreal::UFunctionCaller& functions)
      : properties_(properties), maps_(maps), functions_(functions) {}

  // The race and sex menu was accepted: the next step over the local player's entity reads the look
  // again. Set from a game-thread job.
  void SetAppearanceChanged() override { recaptureRequested_ = 1; }
  // Reads and clears the request.
  bool TakeRecaptureRequest() {
    const bool requested = recaptureRequested_ != 0;
    recaptureRequested_ = 0;
    return requested;
  }

  std::uint8_t GetSex(UObject* actor);
  bool SetSex(UObject* actor, std::uint8_t sex);
  UObject* GetRace(UObject* actor);
  // False (nothing called) for a null race, or one that is not of the pawn's race class.
  bool SetRace(UObject* actor, UObject* race);

  // Setters refuse (false, logged) an object that is not of the property's class.
#define HLY_APPEARANCE_OBJECT_ACCESS(Name) \
  UObject* Get##Name(UObject* actor);      \
  bool Set##Name(UObject* actor, UObject* value);
  HLY_APPEARANCE_OBJECT_ROWS(HLY_APPEARANCE_OBJECT_ACCESS)
#undef HLY_APPEARANCE_OBJECT_ACCESS
#define HLY_APPEARANCE_INT_ACCESS(Name) \
  std::int32_t Get##Name(UObject* actor); \
  bool Set##Name(UObject* actor, std::int32_t value);
  HLY_APPEARANCE_INT_ROWS(HLY_APPEARANCE_INT_ACCESS)
#undef HLY_APPEARANCE_INT_ACCESS

  // Getters replace the caller's map (left empty on any failure); setters replace the game's map.
  void GetFaceMorphValuesMap(UObject* actor, NameFloatMap& out);
  bool SetFaceMorphValuesMap(UObject* actor, const NameFloatMap& in);
  void GetSkinParametersMap(UObject* actor, NameFloatMap& out);
  bool SetSkinParametersMap(UObject* actor, const NameFloatMap& in);
  void GetSkinColorsMapL(UObject* actor, NameColorMap& out);
  bool SetSkinColorsMapL(UObject* actor, const NameColorMap& in);
  void GetBoneScalingMap(UObject* actor, NameFloatMap& out);
  bool SetBoneScalingMap(UObject* actor, const NameFloatMap& in);
  void GetFaceMaterialSlotOverrides(UObject* actor, NameObjectMap& out);
  // A material that is not of the map's value class is stored as null (logged).
  bool SetFaceMaterialSlotOverrides(UObject* actor, const NameObjectMap& in);
  void GetHairColorsL(UObject* actor, ByteColorMap& out);
  bool SetHairColorsL(UObject* actor, const ByteColorMap& in);

  void RefreshAppearance(UObject* actor, std::uint8_t flags);
  void MirrorToBaseForm(UObject* actor);

 private:
  UObject* Phenotype(UObject* actor);
  UObject* GetPhenotypeObject(UObject* actor, RC::StringViewType name);
  bool SetPhenotypeObject(UObject* actor, RC::StringViewType name, UObject* value);
  std::int32_t GetPhenotypeInt(UObject* actor, RC::StringViewType name);
  bool SetPhenotypeInt(UObject* actor, RC::StringViewType name, std::int32_t value);
  RC::Unreal::FMapProperty* PhenotypeMap(UObject* actor, RC::StringViewType name, void*& container);
  RC::Unreal::FMapProperty* BoneScaling(UObject* actor, void*& container);
  template <class K, class V>
  void ReadInto(RC::Unreal::FMapProperty* map, void* container, NativeMap<K, V>& out);
  bool CallWithBlock(UObject* object, const RC::CharType* function, const void* block, std::size_t size);

  Brig::Unreal::FPropertyAccessor& properties_;
  Brig::Unreal::FMapAccessor& maps_;
  Brig::Unreal::UFunctionCaller& functions_;
  std::uint8_t recaptureRequested_ = 0;
};

// Whether `value` may be stored into `property`: null always; an object only when it is of the
// property's object class (logged otherwise). Properties that are not object properties take any.
bool AdmitsObject(RC::Unreal::FProperty* property, const UObject* value, RC::StringViewType what);

}  // namespace Keel::Control
