// Enumerations of the host game's codes held by component fields and value records. The underlying
// type is the width in memory, on the wire and the number in saves; values are never range-checked.
#pragma once

#include <cstdint>
#include <type_traits>

namespace Halyard::Relay::Common::Corvale::ECS::Values {

enum class ParentCellKind : std::uint8_t { Unknown = 0, Interior = 1, Exterior = 2 };

enum class AiIntentFlags : std::uint8_t { None = 0, AlwaysRun = 1 };

enum class AiIntentOutcome : std::uint8_t { None = 0, Completed = 1, Failed = 2 };

enum class AudienceKind : std::uint8_t { World = 0, Player = 1 };

enum class CharacterSex : std::uint8_t { Male = 0, Female = 1 };

enum class CharacterStateFlags : std::uint16_t {
  None = 0,
  IsRunning = 1,
  IsSneaking = 2,
  IsSwimming = 4,
  IsJumping = 8,
  IsBlocking = 16,
  IsStaggered = 32,
  IsFalling = 64,
  IsDodging = 128,
  HasTorchEquipped = 256,
};

enum class ConsumeKind : std::uint8_t { Drink = 0, Eat = 1 };

enum class DifficultyTier : std::uint8_t {
  Unset = 0, Novice, Apprentice, Adept, Journeyman, Expert, Master,
};

enum class DoorFollowResult : std::uint8_t { Unknown = 0, Followed, Stayed, Left };

enum class EnchantmentType : std::int32_t { Scroll = 0, Staff, Weapon, Apparel };

enum class MagicEffectRange : std::int32_t { Self = 0, Touch, Target };

enum class QuestPhase : std::uint8_t { Active = 0, Completed, Failed };

enum class ScalingPolicy : std::uint8_t { Unset = 0, BlendedLevel };

enum class SpawnState : std::uint8_t { Unspawned = 0, Spawned };

enum class SpellType : std::int32_t {
  Spell = 0, Disease, Power, LesserPower, Ability, Poison, Enchantment, Potion, Wortcraft, LeveledSpell,
};

// Attributes, social values and effect values share the host game's actor-value numbering; each
// MAX_VALUE is one past the last member of its range.
enum class CharacterAttribute : std::uint8_t {
  Strength = 0, Intelligence, Willpower, Agility, Speed, Endurance, Personality, Luck,
  Armorer = 12, Athletics, Blade, Block, Blunt, HandToHand, HeavyArmor, Alchemy, Alteration,
  Conjuration, Destruction, Illusion, Mysticism, Restoration, Acrobatics, LightArmor, Marksman,
  Mercantile, Security, Sneak, Speechcraft, MAX_VALUE,
};

enum class CharacterSocialAttribute : std::uint8_t {
  Aggression = 33, Confidence, Energy, Responsibility, Bounty, Fame, Infamy, MAX_VALUE,
};

enum class CharacterEffect : std::uint8_t {
  NightEyeBonus = 41, AttackBonus, DefendBonus, CastingPenalty, Blindness,
  Silence = 49, Confusion, DetectRange, AbsorbChance, ReflectChance, SwimSpeedMult, WaterBreathing,
  WaterWalking, StuntedMagicka, DetectLifeRange, ReflectDamage, Telekinesis, ResistFire, ResistFrost,
  ResistDisease, ResistMagic, ResistNormalWeapons, ResistParalysis, ResistPoison, ResistShock,
  Vampirism, Darkness, ResistWaterDamage, MAX_VALUE,
};

enum class AiPackageType : std::int32_t {
  None = -1,
  ExploreTravel = 0, ExploreWander, ExploreActivate, ExploreAquire, Sleep, Eat, FollowWithEscort,
  FollowWithoutEscort, EscortActor, EscortObject, Dialogue, Alarm, Combat, Activate, Greet,
  ObserveCombat, ObserveDialogue, TalkToDead, CombatNotInHigh, Flee, Trespass, GetUp, ExploreNpc,
  MountHorse, DismountHorse, DoNothing, ExploreAquireGeneric, CastTargetSpell, CastTouchSpell,
  Accompany, UseItemAt, Feed, Ambush, Surface, Casting, FleeNonCombat, Search, ClearMountPosition,
  SummonCreatureDefend, MovementBlocked,
};

enum class AiProcedure : std::int32_t {
  None = -1,
  Travel = 0, Wander, Activate, Aquire, Sleep, Eat, Follow, Escort, Alarm, Combat, Flee, Yield,
  Dialogue, Wait, TravelTarget, Pursue, Greet, CreateFollow, ObserveCombat, ObserveDialogue,
  GreetDead, Warn, GetUp, MountHorse, DismountHorse, DoNothing, CastSpell, Aim, Notify, Accompany,
  UseItemAt, Feed, WaitAmbush, Surface, WaitForSpell, ChooseCast, FleeNonCombat, RemoveWornItems,
  Search, ClearMountPosition, SummonDefend, MovementBlockedWait, UnequipArmor, TakeBackItem, Done,
};

// Bit-flag enumerations combine with | and &.
template <typename E>
concept FlagEnum = std::is_same_v<E, AiIntentFlags> || std::is_same_v<E, CharacterStateFlags>;

template <FlagEnum E>
constexpr E operator|(E a, E b) noexcept {
  using U = std::underlying_type_t<E>;
  return static_cast<E>(static_cast<U>(static_cast<U>(a) | static_cast<U>(b)));
}

template <FlagEnum E>
constexpr E operator&(E a, E b) noexcept {
  using U = std::underlying_type_t<E>;
  return static_cast<E>(static_cast<U>(static_cast<U>(a) & static_cast<U>(b)));
}

// 16-bit wrap-around sequence numbers of queued AI intents.
struct AiIntentSequence {
  static constexpr std::uint16_t HalfRange = 32768;

  // After 65535 comes 0; 0 is not skipped.
  static constexpr std::uint16_t Next(std::uint16_t lastIssued) noexcept {
    return static_cast<std::uint16_t>(lastIssued + 1u);
  }

  // seq counts as reached when reached equals it or is ahead of it by less than half the range.
  static constexpr bool Reached(std::uint16_t reached, std::uint16_t seq) noexcept {
    return static_cast<std::uint16_t>(reached - seq) < HalfRange;
  }
};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Values
