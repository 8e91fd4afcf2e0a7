// Every field of a fully populated component survives the snapshot, delta, copy and save forms.
#include <gtest/gtest.h>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/game/components_i_mirror.hpp"
#include "tests/game/components_i_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing {
namespace {

// Values are exact in every encoding (halves, angle steps, weight codes), so that equal wire bytes
// mean equal fields.
void fill(AiIntentComponent& c) {
  // Both bytes are nonzero and differ, so a LastSeq cut down to one byte would show up in the
  // bytes written again.
  c.LastSeq(0xBEEF);
  Values::AiIntentEntry e;
  e.Seq = 7;
  e.TargetRefId = 0x14;
  e.TargetPosition = {1, 2, 3};
  e.Radius = 64;
  c.AddQueue(e);
}
void fill(AiStateComponent& c) {
  c.ReportedSeq(3);
  c.ReportedOutcome(Values::AiIntentOutcome::Completed);
  c.PackageFormId(0x1234);
  c.PackageType(static_cast<Values::AiPackageType>(39));
  // The negative Procedure and ProcedureIndex check that all four bytes of a signed field are
  // carried, sign included.
  c.Procedure(static_cast<Values::AiProcedure>(-1));
  c.ProcedureIndex(-5);
  c.Overridden(true);
}
void fill(AlchemyFormComponent& c) {
  c.Value(250);
  c.Weight(0.5f);
  c.Flags(3);
  c.Name(text("Potion"));
  c.ModelPath(text("m.nif"));
  c.IconPath(text("i.dds", true));
  // Adding needs a created list, so makeLive has to run before fill.
  c.AddEffects({1, 2, 3, 4, Values::MagicEffectRange::Touch, 5});
}
void fill(AnimationMovementComponent& c) {
  c.ActorRotation(90.0f);
  c.ControlRotation(-45.0f);
  c.DirectionalAxis({0.5f, -1.0f});
  c.ControlInputVector({1.0f, 2.0f, 4.0f});
  c.LastControlInputVector({-1.0f, 0.5f, 8.0f});
  c.LookAtPoint({1024.0f, -2048.0f, 8.0f});
  c.Velocity({300.0f, -2.0f, 0.25f});
  c.Acceleration({1.0f, 1.0f, 1.0f});
  c.StrideDirection({0.0f, 1.0f, 0.0f});
  c.StartPoseAlpha(1.0f);
  c.LeanPoseAlpha(0.5f);
  float v = 1.0f;
  // The 22 fields get 1.0 to 22.0, each a different value, so two fields exchanged on the way
  // would not go unnoticed. Writing through the pointers bypasses the setters and sets no dirty
  // bits, which is why the test sets the whole mask itself before it writes a delta.
  for (float* half : {&c._directionalAxisLength, &c._turnInPlaceAngleThreshold, &c._actorForwardPoseOffset, &c._yawRotationDelta, &c._rotationRate, &c._analogInputModifier, &c._currentOrientationAngle, &c._leanVertical, &c._leanHorizontal, &c._upperBodyAngle, &c._horizontalSpeed, &c._verticalSpeed, &c._strideScale, &c._clampedAxis, &c._minMaxForwardAngle, &c._minMaxBackwardAngle, &c._combatLeanVertical, &c._combatLeanHorizontal, &c._standingLocomotionPlayRate, &c._standingLocomotionSpeed, &c._sneakingLocomotionPlayRate, &c._sneakingLocomotionSpeed}) {
    *half = v;
    v += 1.0f;
  }
}
void fill(AnimationStateComponent& c) {
  c._dirtyMask = 0;
  // Every byte flag at once, then the rest.
  for (std::uint8_t* flag : {&c._inCombatStance, &c._weaponDrawn, &c._compWeaponDrawn, &c._wantsToRun,
                             &c._useControllerRotationYaw, &c._useRotationSpeedCurve, &c._orientRotationToMovement,
                             &c._useControllerDesiredRotation, &c._isMoving, &c._canUseOrientationWarping,
                             &c._isStartCompleted, &c._canFootLock, &c._attackingRequest, &c._castingRequest,
                             &c._recoilingRequest, &c._dodgingRequest, &c._animIsStaggered, &c._canExitBlock,
                             &c._canExitAttack, &c._isUsingFullBody, &c._forceExitEquip, &c._hasMeleeWeapon})
    *flag = 1;
  c.CurrentAnimAction(9);
  c.ComboHitIndex(2);
  // 0x1FF sets nine bits, one more than a single byte can hold.
  c.CharacterStateFlags(static_cast<Values::CharacterStateFlags>(0x1FF));
  c.MeleePlayRate(1.5f);
  c.MontagePosition(2.25f);
  // One counter numbers everything that follows: texts S0 to S11, tags T12 to T17, then the
  // samples (18, 18), (19, 19) and (20, 20). Braced lists evaluate from left to right, so both
  // members of a sample see the same number.
  int i = 0;
  for (NativeString256* s : {&c._currentGait, &c._spellCastAnimLayerClassName, &c._blockAnimLayerClassName,
                             &c._recoilAnimLayerClassName, &c._staggerAnimLayerClassName, &c._dodgeAnimLayerClassName,
                             &c._getUpAnimLayerClassName, &c._inAirAnimLayerClassName, &c._torchAnimLayerClassName,
                             &c._shieldHandPoseAnimLayerClassName, &c._meleeSequenceName, &c._montageName})
    *s = text("S" + std::to_string(i++));
  for (auto* list : {&c._gameplayTags, &c._animTags, &c._lastAnimTags, &c._attackingTags, &c._blockingTags,
                     &c._equipUnequipTags})
    list->Add(text("T" + std::to_string(i++)));
  for (auto* list : {&c._animActionSamples, &c._castingRequestSamples, &c._meleeMontageSamples})
    list->Add({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i++)});
}
void fill(AppearanceComponent& c) {
  c.Sex(Values::CharacterSex::Female);
  int i = 0;
  for (NativeString256* s : {&c._racePath, &c._eyeMaterialPath, &c._faceMorphsSourcePath, &c._faceBaseMeshPath,
                             &c._skinParameterDefinitionsPath, &c._hairPath, &c._eyebrowsPath, &c._mustachePath,
                             &c._beardPath}) {
    const bool utf16 = (i + 1) % 2 == 0;  // every other path in the other form
    *s = text("P" + std::to_string(i), utf16);
    ++i;
  }
  // The counter stands at 9 after the paths, so these become -9 to -14: all different, all
  // negative and none zero.
  for (std::int32_t* n : {&c._senescenceLevel, &c._customisationEyeMaterialIndex, &c._customisationHairIndex,
                          &c._customisationEyebrowsIndex, &c._customisationMustacheIndex, &c._customisationBeardIndex})
    *n = -(i++);
  c.SetFaceMorph(text("jaw"), 0.125f);
  c.SetSkinParam(text("tone"), -3.0f);
  // 0.1f, 0.2f and 0.3f have no exact binary form. They survive the save only if the JSON text has
  // enough digits to parse back to the same 32 bits.
  c.SetSkinColor(text("lip"), Vector4{0.1f, 0.2f, 0.3f, 1.0f});
  c.SetBoneScaling(text("head"), 1.1f);
  c.SetFaceMatOverride(text("eyes"), text("blue", true));
  c.SetHairColor(2, Vector4{1.0f, 0.5f, 0.25f, 0.0f});
}

// Creates the collections through Init where a component has it, or through the allocator
// constructor for the potion form. Components with neither stay zero-filled. Callers name the type
// explicitly, because deduction would yield Owned<C>, which fails the type comparison and cannot
// be assigned to.
template <class C>
void makeLive(C& c) {
  if constexpr (requires { c.Init(AllocatorKind::Cpp); }) c.Init(AllocatorKind::Cpp);
  else if constexpr (std::is_same_v<C, AlchemyFormComponent>) c = C(AllocatorKind::Cpp);
}

// The fixture holds nothing; it only hands the component type to the typed test.
template <class C>
class ComponentRoundTrip : public ::testing::Test {};
using Mine = ::testing::Types<AiIntentComponent, AiStateComponent, AlchemyFormComponent, AnimationMovementComponent,
                              AnimationStateComponent, AppearanceComponent>;
TYPED_TEST_SUITE(ComponentRoundTrip, Mine);

// Each form is checked by decoding into a new component and encoding that again. A field that a
// reader or a copy loses falls back to zero and changes the bytes, so no field has to be compared
// by name.
TYPED_TEST(ComponentRoundTrip, WireCopyAndSaveFormsKeepEveryField) {
  using C = TypeParam;
  Owned<C> full;
  makeLive<C>(full);
  fill(full);
  const Bytes snapshot = snapshotOf(full);

  // No makeLive here: the target starts without collections, and Deserialize has to create them.
  Owned<C> viaSnapshot;
  ByteReader r(snapshot);
  viaSnapshot.Deserialize(r);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(snapshotOf(viaSnapshot), snapshot);

  // Some fills write members directly and leave their bits unset, so the mask is forced to cover
  // every field.
  full._dirtyMask = C::AllFieldsMask;
  Owned<C> viaDelta;
  const Bytes delta = deltaOf(full);
  ByteReader rd(delta);
  viaDelta.ReadDelta(rd);
  EXPECT_TRUE(rd.atEnd());
  EXPECT_EQ(snapshotOf(viaDelta), snapshot);
  EXPECT_EQ(deltaOf(viaDelta), delta) << "every field differs from zero, so every bit is set";

  Owned<C> copy;
  copy.Assign(full);
  EXPECT_EQ(snapshotOf(copy), snapshot);

  // Components without WriteSave skip this part at compile time, so the same test body serves all
  // the types.
  if constexpr (requires(const C& c, Core::JsonWriter& w) { c.WriteSave(w); }) {
    Core::JsonWriter saved;
    full.WriteSave(saved);
    Owned<C> loaded;
    // Loading expects created collections, unlike the snapshot and delta readers above.
    makeLive<C>(loaded);
    const auto doc = Core::JsonDocument::parse(saved.written());
    loaded.ReadSave(doc.root());
    EXPECT_EQ(snapshotOf(loaded), snapshot);
    // Writing the loaded component once more checks that the save text itself is stable, not only
    // the wire bytes.
    Core::JsonWriter again;
    loaded.WriteSave(again);
    EXPECT_EQ(again.written(), saved.written());
  }
}

}  // namespace
}  // namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing
