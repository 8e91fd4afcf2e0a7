// Offsets from g_GameBase of one game build, named after their targets. They were never checked
// against a game executable; tests compare this table with an independent transcription.
#pragma once

#include <cstdint>
#include <string_view>

namespace Keel::Game::Offsets {

// The overlay's engine address book.
inline constexpr std::uint64_t TextureAccessor = 0x37B3BF0;
inline constexpr std::uint64_t TextureGetSizeX = 0x37AE000;
inline constexpr std::uint64_t TextureGetSizeY = 0x37AE030;
inline constexpr std::uint64_t DynamicRhiGlobal = 0x91FA9A0;
inline constexpr std::uint64_t D3D12RhiVtable = 0x725FD58;
inline constexpr std::uint64_t RhiCommandListGlobal = 0x9206608;
inline constexpr std::uint64_t Texture2DResourceVtable = 0x7786270;
inline constexpr std::uint64_t RhiResourceRelease = 0x2655240;
// Console commands: the game's command table (370 records of 80 bytes) and the functions they call.
inline constexpr std::uint64_t FirstScriptCommand = 0x8FBA4A0;
inline constexpr std::uint64_t ConsolePrint = 0x656A7A0;
inline constexpr std::uint64_t ExtractArgs = 0x6630750;
inline constexpr std::uint64_t DefaultCommandParser = 0x694B810;
inline constexpr std::uint64_t RefrTypeDescriptor = 0x8FE5258;
inline constexpr std::uint64_t CellTypeDescriptor = 0x8FE4BC8;

// Hand-installed hooks.
inline constexpr std::uint64_t ActorSetAV_Impl = 0x6606060;
// The older engine's per-frame loop: the CALL rel32 the tick probe redirects.
inline constexpr std::uint64_t KsrFrameCallSite = 0x65D3278;
// The older engine's form lookup by id and its dynamic cast, with the type descriptors it takes.
inline constexpr std::uint64_t LookupFormById = 0x66114B0;
inline constexpr std::uint64_t GameDynamicCast = 0x6BFC4D6;
inline constexpr std::uint64_t FormTypeDescriptor = 0x8FE4BC8;
inline constexpr std::uint64_t ActorTypeDescriptor = 0x8FE4B18;
// The engine's object array: the chunk table pointer and the element count.
inline constexpr std::uint64_t ObjectArrayChunks = 0x9112A70;
inline constexpr std::uint64_t ObjectArrayNumElements = 0x9112A84;
// The engine's console manager (virtual slot 23 finds a variable) and its integer-variable setter.
inline constexpr std::uint64_t ConsoleManager = 0x9007F28;
inline constexpr std::uint64_t SetConsoleVariableInt = 0x24E8110;
// Console command lookup and console control.
// The console-only command table (134 records of 80 bytes, opcode 0x100 first).
inline constexpr std::uint64_t ConsoleCommandTable = 0x8FC1890;
// The parameter-type table, 8 bytes per type.
inline constexpr std::uint64_t ParameterTypeTable = 0x8FC42C0;
inline constexpr std::uint64_t IsParameterFormType = 0x6A49650;
inline constexpr std::uint64_t IsParameterReferenceType = 0x6A49600;
inline constexpr std::uint64_t ResolveCommandByOpcode = 0x6948CA0;
inline constexpr std::uint64_t GetCommandParameterCount = 0x6A495E0;
// Code that holds the command table's start, last record or size.
inline constexpr std::uint64_t ConsolePatchTableLoad1 = 0x69482DD;
inline constexpr std::uint64_t ConsolePatchTableLoad2 = 0x694B492;
inline constexpr std::uint64_t ConsolePatchTableLoad3 = 0x6967FEC;
inline constexpr std::uint64_t ConsolePatchTableLoad4 = 0x6A0E0BB;
inline constexpr std::uint64_t ConsolePatchTableLoadPlus8 = 0x6948B86;
inline constexpr std::uint64_t ConsolePatchTableLoadPlus16 = 0x6948C42;
inline constexpr std::uint64_t ConsolePatchRawZero = 0x6948C4C;
inline constexpr std::uint64_t ConsolePatchLastRecordLoad = 0x6948B8D;
inline constexpr std::uint64_t ConsolePatchCountMinusOne1 = 0x69482CD;
inline constexpr std::uint64_t ConsolePatchCountMinusOne2 = 0x694B481;
inline constexpr std::uint64_t ConsolePatchCount = 0x6A0E0C3;
inline constexpr std::uint64_t ConsolePatchOpcodeEnd1 = 0x6A02C3C;
inline constexpr std::uint64_t ConsolePatchOpcodeEnd2 = 0x6A02D6B;
// The console control hooks.
inline constexpr std::uint64_t ProcessConsoleExec = 0x2F8B0B0;
inline constexpr std::uint64_t ConsoleSetState = 0x3822E90;

// Hook-group targets and the game functions and globals their detours use.
inline constexpr std::uint64_t AddDoorToPathingGraph = 0x672C0D0;
inline constexpr std::uint64_t AdvanceGameClock = 0x672B160;
inline constexpr std::uint64_t BackgroundWidgetScreenshotCaptured = 0x4924EF0;
inline constexpr std::uint64_t BackgroundWidgetSetBackgroundImage = 0x492B580;
inline constexpr std::uint64_t BuildDialogueResponses = 0x6825900;
inline constexpr std::uint64_t BuildSavPath = 0x357E970;
inline constexpr std::uint64_t CommitDocking = 0x4852920;
inline constexpr std::uint64_t DrinkPotion = 0x65A9850;
inline constexpr std::uint64_t EatIngredient = 0x65AA0A0;
inline constexpr std::uint64_t FloraHarvest = 0x693C830;
inline constexpr std::uint64_t PlayerDropObject = 0x65F5BF0;
inline constexpr std::uint64_t QuantityMenuClick = 0x67C3110;
inline constexpr std::uint64_t InventoryChangesRemoveItem = 0x6644470;
inline constexpr std::uint64_t MerchantContainer = 0x66177A0;
inline constexpr std::uint64_t QuantityControlValue = 0x66F1EE0;
inline constexpr std::uint64_t AfterQuantityPickUp = 0x67C2D50;
inline constexpr std::uint64_t MerchantItemValue = 0x66409A0;
inline constexpr std::uint64_t MerchantStockTransfer = 0x662D620;
inline constexpr std::uint64_t PlayerPickUpObject = 0x6601500;
inline constexpr std::uint64_t SetHarvested = 0x6612340;
inline constexpr std::uint64_t StackExtraValue1 = 0x66175D0;
inline constexpr std::uint64_t StackExtraValue2 = 0x6617200;
inline constexpr std::uint64_t CommitUndocking = 0x4852D70;
inline constexpr std::uint64_t CorvaleLoadGame = 0x670FA80;
inline constexpr std::uint64_t CorvaleSaveGame = 0x67198B0;
inline constexpr std::uint64_t DispatchGameBusEvent = 0x4702A70;
inline constexpr std::uint64_t DispatchGameBusEvent_Bool = 0x47A7F40;
inline constexpr std::uint64_t DispatchGameBusEvent_Float = 0x47EB370;
inline constexpr std::uint64_t DispatchGameBusEvent_Int = 0x490AEB0;
inline constexpr std::uint64_t DispatchGameBusEvent_Ptr = 0x490B250;
inline constexpr std::uint64_t DispatchGameBusEvent_PtrRefCount = 0x47EB440;
inline constexpr std::uint64_t EngineLoopExit = 0x390ECF0;
inline constexpr std::uint64_t EngineStringReserve = 0xD8B510;
inline constexpr std::uint64_t SlateOnKeyDown = 0x133C680;
inline constexpr std::uint64_t SlateOnKeyChar = 0x133C600;
inline constexpr std::uint64_t FastTravelExecute = 0x65F60E0;
inline constexpr std::uint64_t FreezeOriginalGame = 0x4958780;
inline constexpr std::uint64_t GameUpdate = 0x65D3940;
inline constexpr std::uint64_t GetBaseName = 0x657EBF0;
inline constexpr std::uint64_t GetGameEventBus = 0x4590590;
inline constexpr std::uint64_t GetSaveDir = 0xF14160;
inline constexpr std::uint64_t GetStageItemLogText = 0x66E8AB0;
inline constexpr std::uint64_t IsMenuMode = 0x65699B0;
inline constexpr std::uint64_t KsrObjectRefDestructor = 0x65785C0;
inline constexpr std::uint64_t LocalizedTextLookup = 0x4883EA0;
inline constexpr std::uint64_t LookupExteriorCell = 0x6720A00;
inline constexpr std::uint64_t MenuWorldPause = 0x478F8E0;
inline constexpr std::uint64_t OnLoadFinished = 0x488D810;
inline constexpr std::uint64_t OnLoadStarted = 0x488D850;
inline constexpr std::uint64_t PairedObjectFactory = 0x475CB10;
inline constexpr std::uint64_t PathingEngineGlobal = 0x9480018;
inline constexpr std::uint64_t QuickLoadInput_Pressed = 0x4890BC0;
inline constexpr std::uint64_t RemoveDoorFromPathingGraph = 0x672D160;
inline constexpr std::uint64_t ResolveReticleIcon = 0x6580460;
inline constexpr std::uint64_t RunResultScript = 0x6827A40;
inline constexpr std::uint64_t SetCurrentCulture = 0xE3A6F0;
inline constexpr std::uint64_t ShowGenericMenu = 0x6568990;
inline constexpr std::uint64_t TeleportPartnerSlot = 0x6580800;
inline constexpr std::uint64_t TextFromString = 0xE62E70;
inline constexpr std::uint64_t UnfreezeOriginalGame = 0x4975A70;
inline constexpr std::uint64_t UnrealLoadGame = 0x48BCE90;
inline constexpr std::uint64_t UnrealQuickLoadGame = 0x48CA790;
inline constexpr std::uint64_t UpdateSceneCaptureContentRenderThread = 0x22E9BE0;
inline constexpr std::uint64_t WaterViewExtensionSetupView = 0x42E63A0;

// Script guard, call trace and present.
inline constexpr std::uint64_t ScriptExecuteStatement = 0x694C810;
inline constexpr std::uint64_t UFunctionInvoke = 0x1000650;
inline constexpr std::uint64_t ProcessScriptFunction = 0x10EA1B0;
inline constexpr std::uint64_t D3D12ViewportPresentChecked = 0x2563540;
inline constexpr std::uint64_t ReferenceTypeDescriptor = 0x8FE4AF0;

// The older engine's player character (null while no player exists).
inline constexpr std::uint64_t PlayerCharacter = 0x941F708;
// Projectile aim: the local player's aim vector and a pawn's projectile spawn position.
inline constexpr std::uint64_t PlayerPawnAimVector = 0x482D160;
inline constexpr std::uint64_t ApplyProjectileSpawnPosition = 0x4858DA0;
// The detection walk: the scratch value the line-of-sight test needs zeroed, and the distance,
// threshold and floor of detection.
inline constexpr std::uint64_t LineOfSightScratch = 0x941F704;
inline constexpr std::uint64_t DetectionDistanceLimit = 0x45959E0;
inline constexpr std::uint64_t DetectionThreshold = 0x4595B20;
inline constexpr std::uint64_t DetectionFloor = 0x4595A30;
// Actor values: an actor's base (maximum) value and the move of its base value.
inline constexpr std::uint64_t ActorGetBaseActorValue = 0x65AECD0;
inline constexpr std::uint64_t ActorModBaseActorValue = 0x6601170;
// Spells: the magic item type and the magic caster's cast.
inline constexpr std::uint64_t MagicItemTypeDescriptor = 0x8FE5530;
inline constexpr std::uint64_t CasterCastMagicItem = 0x66501D0;

// The clock's globals and the sky: the global-variable and weather form types, the sky object, the
// climate's weather picker and the sky's weather setter.
inline constexpr std::uint64_t GlobalVariableTypeDescriptor = 0x8FE5A00;
inline constexpr std::uint64_t WeatherTypeDescriptor = 0x8FE57C0;
inline constexpr std::uint64_t SkyGlobal = 0x948D038;
inline constexpr std::uint64_t PickClimateWeather = 0x69BA2E0;
inline constexpr std::uint64_t SetSkyWeather = 0x68D12E0;
// Console command text run through the script engine.
inline constexpr std::uint64_t ExecuteCommandThroughScript = 0x6555280;
// Forms the client creates (quests, globals) and the engine's quest, string and global functions.
inline constexpr std::uint64_t FormRegistryGlobal = 0x9480018;
inline constexpr std::uint64_t AddFormToRegistry = 0x6622DD0;
inline constexpr std::uint64_t SetEngineString = 0x6562E40;
inline constexpr std::uint64_t SetQuestRunning = 0x66EC130;
inline constexpr std::uint64_t SetQuestStage = 0x66EC2D0;
inline constexpr std::uint64_t MarkQuestCompleted = 0x66EBF80;
inline constexpr std::uint64_t SetPlayerActiveQuest = 0x6605FD0;
inline constexpr std::uint64_t GameFree = 0xE26500;
inline constexpr std::uint64_t GlobalsByEditorId = 0x8FAB580;
inline constexpr std::uint64_t RegisterGlobalEditorId = 0x662DD20;
// The pickpocket menu: from the open menu to the object holding its target, and closing it.
inline constexpr std::uint64_t MenuTargetHolder = 0x66F1F30;
inline constexpr std::uint64_t CloseCurrentMenu = 0x6756480;
// The game's HUD messages: build a record, queue it, destroy its elements.
inline constexpr std::uint64_t BuildHudMessage = 0x655A5A0;
inline constexpr std::uint64_t QueueHudMessage = 0x656C6B0;
inline constexpr std::uint64_t DestroyHudMessageElement = 0x655D260;
// Character creation: the menus, the stat calculation and what accepting resets.
inline constexpr std::uint64_t NpcAutocalcStats = 0x6848500;
inline constexpr std::uint64_t ShowRaceSexMenu = 0x6569010;
inline constexpr std::uint64_t ShowClassMenu = 0x65687D0;
inline constexpr std::uint64_t AcceptRaceSexMenu = 0x6780C60;
inline constexpr std::uint64_t AcceptClassMenu = 0x6752EA0;
inline constexpr std::uint64_t AcceptBirthSignMenu = 0x6790BC0;
inline constexpr std::uint64_t UnprotectedClassFormId = 0x8FB57F8;
inline constexpr std::uint64_t FindOpenMenu = 0x66F1F80;
inline constexpr std::uint64_t AfterProgressRestored = 0x65C6FB0;
// Character menus opened on request, and what the class menu opens on.
inline constexpr std::uint64_t ShowBirthsignMenu = 0x6568680;
inline constexpr std::uint64_t PlayerClassForMenu = 0x65AF6A0;
inline constexpr std::uint64_t ClassFormIsUsable = 0x68A6460;
inline constexpr std::uint64_t PlayerFallbackClass = 0x65F1E20;
// The player's identity: birthsign, the effects refresh after a race or birthsign change, and the
// copy of a pawn's phenotype onto its base form's mirror (engine string storage is listed above).
inline constexpr std::uint64_t PlayerSetBirthsign = 0x6606460;
inline constexpr std::uint64_t PlayerEffectsRefresh = 0x673E1A0;
inline constexpr std::uint64_t PhenotypeDataCopy = 0x47F9B00;
// Leveled spawns, leveled items and actor levels.
inline constexpr std::uint64_t LeveledCreatureSpawn = 0x693E590;
inline constexpr std::uint64_t RollLeveledItems = 0x6641AC0;
inline constexpr std::uint64_t ActorBaseDataGetLevel = 0x683E3E0;
inline constexpr std::uint64_t EmptySpawnList = 0x67DE010;
inline constexpr std::uint64_t DeleteReference = 0x662E6A0;
// Reverse pairing's walk over carried-over actors.
inline constexpr std::uint64_t ReversePairingCarryOverWalk = 0x458F6D0;
// The single detours around pairing and spawning.
inline constexpr std::uint64_t SendCommand = 0x6575F70;
inline constexpr std::uint64_t SpawnActor = 0x47A35A0;
inline constexpr std::uint64_t StringParam = 0x4750040;

// The older engine's data helpers: allocator, extra data, containers, positions, type descriptors.
inline constexpr std::uint64_t GameAllocate = 0x4702CB0;
inline constexpr std::uint64_t ConstructExtraList = 0x6614FC0;
inline constexpr std::uint64_t SetDurabilityExtra = 0x66209A0;
inline constexpr std::uint64_t SetChargeExtra = 0x6620360;
inline constexpr std::uint64_t RemoveExtra = 0x661D130;
inline constexpr std::uint64_t BaseContainer = 0x6580A20;
inline constexpr std::uint64_t CountInBaseContainer = 0x67DE3A0;
inline constexpr std::uint64_t ExtraListStackCount = 0x6617270;
inline constexpr std::uint64_t MoveRefToAnchor = 0x6A116E0;
inline constexpr std::uint64_t SetRefPosition = 0x658C620;
inline constexpr std::uint64_t RunScriptCommand = 0x6A06370;
inline constexpr std::uint64_t ScriptCommandFunction = 0x472FC60;
inline constexpr std::uint64_t CharacterController = 0x65E6700;
inline constexpr std::uint64_t ControllerState = 0xD6C8E0;
inline constexpr std::uint64_t SetControllerPosition = 0x68006F0;
inline constexpr std::uint64_t UpdateSceneNode = 0x6829BD0;
inline constexpr std::uint64_t UpdateSceneNodeWorld = 0x66E3E30;
inline constexpr std::uint64_t NameComponentDescriptor = 0x8FE4D40;

// Combat pursuit through load doors: the pursuer moves, any reference's move into another space,
// the per-door pursuer limit and the diagnostics' reads.
inline constexpr std::uint64_t ActorMoveToLow = 0x65BCC20;
inline constexpr std::uint64_t ActorMoveToMiddleHigh = 0x65BD450;
inline constexpr std::uint64_t ActorMoveToMiddleLow = 0x65BDE90;
inline constexpr std::uint64_t MoveRefToNewSpace = 0x6585530;
inline constexpr std::uint64_t LoadDoorPursuerLimit = 0x8FB5828;
inline constexpr std::uint64_t ActorIsFleeing = 0x65B8620;
inline constexpr std::uint64_t ActorHealthOk = 0x68AFF30;
// The reflect and absorb checks and the random numbers they draw.
inline constexpr std::uint64_t RandWrapper = 0x681B570;
inline constexpr std::uint64_t CheckReflect = 0x65A3D10;
inline constexpr std::uint64_t CheckAbsorb = 0x65A22D0;

// Magic effects: bound items, clairvoyance, enchanting, summons, and the game functions they call.
inline constexpr std::uint64_t BoundItemEffectUpdate = 0x69A75E0;
inline constexpr std::uint64_t ClairvoyanceEffectUpdate = 0x69AE4A0;
inline constexpr std::uint64_t AddObjectEnchantment = 0x6650300;
inline constexpr std::uint64_t SummonCreatureEffectUpdate = 0x660F8D0;
inline constexpr std::uint64_t SummonCreatureEffectRemove = 0x660E860;
inline constexpr std::uint64_t MagicTargetRemoveActiveEffect = 0x673DFA0;
inline constexpr std::uint64_t SummonCreateReference = 0x6627C60;
inline constexpr std::uint64_t MagicPartActor = 0x673DD80;
inline constexpr std::uint64_t EndActiveEffect = 0x6881A20;
inline constexpr std::uint64_t ActorGetLevel = 0x65B1630;
inline constexpr std::uint64_t ConstructFormList = 0x67DD220;
inline constexpr std::uint64_t DestroyFormList = 0x67DD240;
inline constexpr std::uint64_t FillFromLeveledList = 0x68B5ED0;
inline constexpr std::uint64_t FirstFormOfList = 0x67DE3D0;
inline constexpr std::uint64_t AfterPlayerEffectRemoved = 0x6775DA0;

// Item menus: the open menu's data, its item list rebuild, the redraw and the global that holds it back.
inline constexpr std::uint64_t MenuData = 0x66F1F30;
inline constexpr std::uint64_t UpdateMenuItemList = 0x6626FF0;
inline constexpr std::uint64_t RefreshItemMenus = 0x675C060;
inline constexpr std::uint64_t ItemMenuGate = 0x941F808;
inline constexpr std::uint64_t ItemMenuListOwner = 0x9480018;

// Equipment: wearing items, the actor's choice of what to wear, and the equipped weapon's poison.
inline constexpr std::uint64_t ActorEquipItem = 0x65AA960;
inline constexpr std::uint64_t ActorUnequipItem = 0x65CBD90;
inline constexpr std::uint64_t PlayerInventoryChanged = 0x676EBF0;
inline constexpr std::uint64_t CreatureChooseWornItems = 0x6841B90;
inline constexpr std::uint64_t NpcChooseWornItems = 0x6847230;
inline constexpr std::uint64_t InventoryEntryGetPoison = 0x663FAC0;
inline constexpr std::uint64_t InventoryEntryClearPoison = 0x66471A0;
inline constexpr std::uint64_t InventoryEntryApplyPoison = 0x6648FE0;

// Furniture markers.
inline constexpr std::uint64_t FurnitureSetMarkerInUse = 0x658C640;
// Docking: the engine's weak object pointer, the dock idle and the undock's completion.
inline constexpr std::uint64_t WeakObjectGet = 0x1126290;
inline constexpr std::uint64_t WeakObjectAssign = 0x1125C20;
inline constexpr std::uint64_t DockIdleSourceGet = 0x2DC0350;
inline constexpr std::uint64_t DockIdleLookup = 0x472B040;
inline constexpr std::uint64_t DockingComponentFinishUndock = 0x48D5890;

// The game resolving a pickpocket attempt.
inline constexpr std::uint64_t PickpocketResolve = 0x680C4A0;

// Combat and sneak: the older engine's hit, detection and sneak-indicator functions, and the pawn's
// native spell-cast, spell-release and bow-attack functions.
inline constexpr std::uint64_t CombatHitData = 0x65A5220;
inline constexpr std::uint64_t HudMessageQueue = 0x656C6B0;
inline constexpr std::uint64_t CheckLineOfSight = 0x65BA450;
inline constexpr std::uint64_t GetDetectionValue = 0x65AFE50;
inline constexpr std::uint64_t IsSneakingUndetected = 0x65B9210;
inline constexpr std::uint64_t IsCombatTarget = 0x66C7AF0;
inline constexpr std::uint64_t UpdateSneakHud = 0x6764770;
inline constexpr std::uint64_t DriveSneakHud = 0x6764C20;
inline constexpr std::uint64_t UpdateReticleSneakVisibility = 0x6765F40;
inline constexpr std::uint64_t PlayerHasCombatOpponents = 0x65FECF0;
inline constexpr std::uint64_t CombatDetectionBelowThreshold = 0x66C7B50;
inline constexpr std::uint64_t RunsCombatPackage = 0x65B7EF0;
inline constexpr std::uint64_t SendSpellCast = 0x48662C0;
inline constexpr std::uint64_t SendSpellReleaseCast = 0x4866320;
inline constexpr std::uint64_t SendBowAttack = 0x48655E0;

// Actor behaviour: the character group's detour targets, and the game functions and globals they use.
inline constexpr std::uint64_t DialoguePairing = 0x65A7CA0;
inline constexpr std::uint64_t BuildSpokenResponses = 0x684D560;
inline constexpr std::uint64_t SetDynamicIdle = 0x65C7180;
inline constexpr std::uint64_t DoRagdoll = 0x4851300;
inline constexpr std::uint64_t ShowLoadMenu = 0x67C7C10;
inline constexpr std::uint64_t KillActor = 0x65B94B0;
inline constexpr std::uint64_t UpdateActorValueCached = 0x48D3D20;
inline constexpr std::uint64_t ActorAITick = 0x65C3270;
inline constexpr std::uint64_t ApplyInvisibilityProfiles = 0x497A160;
inline constexpr std::uint64_t ActorAIFillEquipment = 0x6847230;
inline constexpr std::uint64_t ActorAICombatUpdate = 0x66CFCB0;
inline constexpr std::uint64_t ActorInitiateAlarm = 0x68098F0;
inline constexpr std::uint64_t KsrObjectRefDisable = 0x657C050;
inline constexpr std::uint64_t KsrObjectRefEnable = 0x657C3C0;
inline constexpr std::uint64_t ActorOnHitBy = 0x65A04F0;
inline constexpr std::uint64_t MeleeLayerOnAttackEnter = 0x47D7CD0;
inline constexpr std::uint64_t MeleeLayerPickRightAttackAny = 0x47D7D80;
inline constexpr std::uint64_t MeleeLayerPickRightAttackOrSecondList = 0x47D7E60;
inline constexpr std::uint64_t MeleeLayerPickRightAttackOrFixed = 0x47D7F30;
inline constexpr std::uint64_t MeleeLayerPickLeftAttack = 0x47D7900;
inline constexpr std::uint64_t MeleeLayerPickLeftAttackAny = 0x47D79B0;
inline constexpr std::uint64_t MeleeLayerPickLeftAttackOrFixed = 0x47D7A90;
inline constexpr std::uint64_t ActorApplyDamageAVMod = 0x65ADE90;
inline constexpr std::uint64_t ActorApplyDamageAVModInt = 0x65ADD50;
inline constexpr std::uint64_t PlayerApplyDamageAVMod = 0x65F7940;
inline constexpr std::uint64_t PlayerApplyDamageAVModInt = 0x65F7790;
inline constexpr std::uint64_t AiPackagePublish = 0x667AD50;
inline constexpr std::uint64_t AiProcedureAdvance = 0x666E180;
inline constexpr std::uint64_t ScopedMovementUpdateDtor = 0x315A0B0;
inline constexpr std::uint64_t SendRequestDocking = 0x48CA5A0;
inline constexpr std::uint64_t AiTickState = 0x674B050;
inline constexpr std::uint64_t ActorProcessByteUpdate = 0x68A9850;
inline constexpr std::uint64_t ConstructAiProcess = 0x680E3E0;
inline constexpr std::uint64_t PuppetCombatStartCheck = 0x65B7E70;
inline constexpr std::uint64_t RagdollComponentNameA = 0x9305400;
inline constexpr std::uint64_t RagdollComponentNameB = 0x9305478;
inline constexpr std::uint64_t AiTickGlobalByte = 0x948BE3C;
inline constexpr std::uint64_t AiProcedureTable = 0x8FB69E0;

// Projectiles and melee hits: the pawn's aim, spawn-position and shot functions, and the sneak damage
// multiplier of a pawn.
inline constexpr std::uint64_t CaptureProjectileAim = 0x482F4A0;
inline constexpr std::uint64_t ApplyProjectileAim = 0x4856610;
inline constexpr std::uint64_t ShootAmunition = 0x48412F0;
inline constexpr std::uint64_t PawnSneakDamageMultiplier = 0x4855D60;

// Pickpocketing and container menus: the character group's targets and the functions they call.
inline constexpr std::uint64_t NpcActivate = 0x6843A20;
inline constexpr std::uint64_t ContainerMenuTransfer = 0x6757310;
inline constexpr std::uint64_t ContainerMenuClose = 0x6756480;
inline constexpr std::uint64_t PlayerAdvanceSkill = 0x660D4C0;
inline constexpr std::uint64_t PuppetRemoveItem = 0x65C5250;
inline constexpr std::uint64_t ActorAddItemNotify = 0x659EBC0;
inline constexpr std::uint64_t AddItemNotifyWithoutAmmo = 0x6579400;
inline constexpr std::uint64_t ActorAmmoFollowUp = 0x65C7250;

// Dynamic form creation: instance, data handler registration, and effect items of spells.
inline constexpr std::uint64_t CreateFormInstance = 0x66270E0;
inline constexpr std::uint64_t DataHandlerGlobal = 0x9480018;
inline constexpr std::uint64_t AddFormToDataHandler = 0x6622DD0;
inline constexpr std::uint64_t LookupEffectSetting = 0x6887720;
inline constexpr std::uint64_t EffectItemVTable = 0x8658110;
inline constexpr std::uint64_t InitEffectItem = 0x6880640;
inline constexpr std::uint64_t AppendToEngineList = 0x664C220;
// Created potions and enchanted items: their post-creation calls and the item part types.
inline constexpr std::uint64_t PotionFormPostCreate = 0x66B01F0;
inline constexpr std::uint64_t EnchantablePartUpdate = 0x66F96D0;
inline constexpr std::uint64_t EnchantableItemDescriptor = 0x8FE50C8;
inline constexpr std::uint64_t ValuePartDescriptor = 0x8FE5938;
inline constexpr std::uint64_t WeightPartDescriptor = 0x8FE5960;
inline constexpr std::uint64_t ScriptPartDescriptor = 0x8FE50A0;
inline constexpr std::uint64_t HealthPartDescriptor = 0x8FE52F0;
inline constexpr std::uint64_t AttackDamagePartDescriptor = 0x8FE5988;
inline constexpr std::uint64_t WeaponDescriptor = 0x8FE5470;
inline constexpr std::uint64_t ArmorDescriptor = 0x8FE5498;
inline constexpr std::uint64_t ModelPartDescriptor = 0x8FE52A8;
inline constexpr std::uint64_t IconPartDescriptor = 0x8FE6118;
inline constexpr std::uint64_t BipedModelPartDescriptor = 0x8FE5340;
inline constexpr std::uint64_t EnchantmentItemDescriptor = 0x8FE55E8;
// The menu open in the older engine (0 when none), asked by the menu preview.
inline constexpr std::uint64_t CurrentMenuId = 0x65699F0;

// Dialogue topics the client creates: the forms' constructors, attaching an info to a topic, the
// player's known topics, and the response objects the game shows.
inline constexpr std::uint64_t TopicFormConstruct = 0x684CC80;
inline constexpr std::uint64_t TopicInfoFormConstruct = 0x6825390;
inline constexpr std::uint64_t TopicAddInfo = 0x684DE90;
inline constexpr std::uint64_t PlayerAddTopic = 0x65F0910;
inline constexpr std::uint64_t ResponseConstruct = 0x698CA30;
// A dropped item's stack count setter (the count's reader is ExtraListStackCount).
inline constexpr std::uint64_t SetExtraListStackCount = 0x66204C0;

// The NPC intent executor's package building: construction, type, target data and location, the
// start call on an actor, and the float global the keep-alive compares with.
inline constexpr std::uint64_t PackageConstruct = 0x67D1D60;
inline constexpr std::uint64_t PackageSetType = 0x67D5860;
inline constexpr std::uint64_t PackageTargetInit = 0x68AD3D0;
inline constexpr std::uint64_t PackageSetTarget = 0x67D5A90;
inline constexpr std::uint64_t TargetSetKind = 0x68AD830;
inline constexpr std::uint64_t TargetSetReference = 0x68AD2F0;
inline constexpr std::uint64_t TargetSetCount = 0x432CB70;
inline constexpr std::uint64_t PackageLocationInit = 0x68ACBA0;
inline constexpr std::uint64_t PackageSetLocation = 0x67D5A00;
inline constexpr std::uint64_t ActorStartPackage = 0x65C44F0;
inline constexpr std::uint64_t KeepAliveValue = 0x8FB3D88;
// A reference's world space; also the world-context argument of SummonCreateReference.
inline constexpr std::uint64_t GetReferenceWorldSpace = 0x6580940;
// Spawned references: the disable job's pending list (its head) and the undo run before re-enabling.
inline constexpr std::uint64_t PendingDisableList = 0x94800F0;
inline constexpr std::uint64_t ReferenceUndoDisable = 0x6630DE0;
// Puppet factions: the faction's type descriptor (a GameDynamicCast target) and the rank setter.
inline constexpr std::uint64_t FactionTypeDescriptor = 0x8FE5F88;
inline constexpr std::uint64_t SetFactionRank = 0x683EE00;
// A summon's tie to its master, made once and re-asserted every tick.
inline constexpr std::uint64_t SummonAttach = 0x692DAF0;
inline constexpr std::uint64_t SummonRefresh = 0x692DF50;

struct Entry {
  std::string_view name;
  std::uint64_t offset;
};

// Every offset above, for the double-entry test.
inline constexpr Entry kAll[] = {
    {"NpcActivate", NpcActivate},
    {"ContainerMenuTransfer", ContainerMenuTransfer},
    {"ContainerMenuClose", ContainerMenuClose},
    {"PlayerAdvanceSkill", PlayerAdvanceSkill},
    {"PuppetRemoveItem", PuppetRemoveItem},
    {"ActorAddItemNotify", ActorAddItemNotify},
    {"AddItemNotifyWithoutAmmo", AddItemNotifyWithoutAmmo},
    {"ActorAmmoFollowUp", ActorAmmoFollowUp},
    {"CaptureProjectileAim", CaptureProjectileAim},
    {"ApplyProjectileAim", ApplyProjectileAim},
    {"ApplyProjectileSpawnPosition", ApplyProjectileSpawnPosition},
    {"ShootAmunition", ShootAmunition},
    {"PawnSneakDamageMultiplier", PawnSneakDamageMultiplier},
    {"DialoguePairing", DialoguePairing},
    {"BuildSpokenResponses", BuildSpokenResponses},
    {"SetDynamicIdle", SetDynamicIdle},
    {"DoRagdoll", DoRagdoll},
    {"ShowLoadMenu", ShowLoadMenu},
    {"KillActor", KillActor},
    {"UpdateActorValueCached", UpdateActorValueCached},
    {"ActorAITick", ActorAITick},
    {"ApplyInvisibilityProfiles", ApplyInvisibilityProfiles},
    {"ActorAIFillEquipment", ActorAIFillEquipment},
    {"ActorAICombatUpdate", ActorAICombatUpdate},
    {"ActorInitiateAlarm", ActorInitiateAlarm},
    {"KsrObjectRefDisable", KsrObjectRefDisable},
    {"KsrObjectRefEnable", KsrObjectRefEnable},
    {"ActorOnHitBy", ActorOnHitBy},
    {"MeleeLayerOnAttackEnter", MeleeLayerOnAttackEnter},
    {"MeleeLayerPickRightAttackAny", MeleeLayerPickRightAttackAny},
    {"MeleeLayerPickRightAttackOrSecondList", MeleeLayerPickRightAttackOrSecondList},
    {"MeleeLayerPickRightAttackOrFixed", MeleeLayerPickRightAttackOrFixed},
    {"MeleeLayerPickLeftAttack", MeleeLayerPickLeftAttack},
    {"MeleeLayerPickLeftAttackAny", MeleeLayerPickLeftAttackAny},
    {"MeleeLayerPickLeftAttackOrFixed", MeleeLayerPickLeftAttackOrFixed},
    {"ActorApplyDamageAVMod", ActorApplyDamageAVMod},
    {"ActorApplyDamageAVModInt", ActorApplyDamageAVModInt},
    {"PlayerApplyDamageAVMod", PlayerApplyDamageAVMod},
    {"PlayerApplyDamageAVModInt", PlayerApplyDamageAVModInt},
    {"AiPackagePublish", AiPackagePublish},
    {"AiProcedureAdvance", AiProcedureAdvance},
    {"ScopedMovementUpdateDtor", ScopedMovementUpdateDtor},
    {"SendRequestDocking", SendRequestDocking},
    {"AiTickState", AiTickState},
    {"ActorProcessByteUpdate", ActorProcessByteUpdate},
    {"ConstructAiProcess", ConstructAiProcess},
    {"CreateFormInstance", CreateFormInstance},
    {"DataHandlerGlobal", DataHandlerGlobal},
    {"AddFormToDataHandler", AddFormToDataHandler},
    {"LookupEffectSetting", LookupEffectSetting},
    {"EffectItemVTable", EffectItemVTable},
    {"InitEffectItem", InitEffectItem},
    {"AppendToEngineList", AppendToEngineList},
    {"PotionFormPostCreate", PotionFormPostCreate},
    {"EnchantablePartUpdate", EnchantablePartUpdate},
    {"EnchantableItemDescriptor", EnchantableItemDescriptor},
    {"ValuePartDescriptor", ValuePartDescriptor},
    {"WeightPartDescriptor", WeightPartDescriptor},
    {"ScriptPartDescriptor", ScriptPartDescriptor},
    {"HealthPartDescriptor", HealthPartDescriptor},
    {"AttackDamagePartDescriptor", AttackDamagePartDescriptor},
    {"WeaponDescriptor", WeaponDescriptor},
    {"ArmorDescriptor", ArmorDescriptor},
    {"ModelPartDescriptor", ModelPartDescriptor},
    {"IconPartDescriptor", IconPartDescriptor},
    {"BipedModelPartDescriptor", BipedModelPartDescriptor},
    {"EnchantmentItemDescriptor", EnchantmentItemDescriptor},
    {"CurrentMenuId", CurrentMenuId},
    {"PickpocketResolve", PickpocketResolve},
    {"MenuData", MenuData},
    {"PuppetCombatStartCheck", PuppetCombatStartCheck},
    {"RagdollComponentNameA", RagdollComponentNameA},
    {"RagdollComponentNameB", RagdollComponentNameB},
    {"AiTickGlobalByte", AiTickGlobalByte},
    {"AiProcedureTable", AiProcedureTable},
    {"CombatHitData", CombatHitData},
    {"HudMessageQueue", HudMessageQueue},
    {"CheckLineOfSight", CheckLineOfSight},
    {"GetDetectionValue", GetDetectionValue},
    {"IsSneakingUndetected", IsSneakingUndetected},
    {"IsCombatTarget", IsCombatTarget},
    {"UpdateSneakHud", UpdateSneakHud},
    {"DriveSneakHud", DriveSneakHud},
    {"UpdateReticleSneakVisibility", UpdateReticleSneakVisibility},
    {"PlayerHasCombatOpponents", PlayerHasCombatOpponents},
    {"CombatDetectionBelowThreshold", CombatDetectionBelowThreshold},
    {"RunsCombatPackage", RunsCombatPackage},
    {"SendSpellCast", SendSpellCast},
    {"SendSpellReleaseCast", SendSpellReleaseCast},
    {"SendBowAttack", SendBowAttack},
    {"FurnitureSetMarkerInUse", FurnitureSetMarkerInUse},
    {"WeakObjectGet", WeakObjectGet},
    {"WeakObjectAssign", WeakObjectAssign},
    {"DockIdleSourceGet", DockIdleSourceGet},
    {"DockIdleLookup", DockIdleLookup},
    {"DockingComponentFinishUndock", DockingComponentFinishUndock},
    {"ActorEquipItem", ActorEquipItem},
    {"ActorUnequipItem", ActorUnequipItem},
    {"PlayerInventoryChanged", PlayerInventoryChanged},
    {"CreatureChooseWornItems", CreatureChooseWornItems},
    {"NpcChooseWornItems", NpcChooseWornItems},
    {"InventoryEntryGetPoison", InventoryEntryGetPoison},
    {"InventoryEntryClearPoison", InventoryEntryClearPoison},
    {"InventoryEntryApplyPoison", InventoryEntryApplyPoison},
    {"UpdateMenuItemList", UpdateMenuItemList},
    {"RefreshItemMenus", RefreshItemMenus},
    {"ItemMenuGate", ItemMenuGate},
    {"ItemMenuListOwner", ItemMenuListOwner},
    {"BoundItemEffectUpdate", BoundItemEffectUpdate},
    {"ClairvoyanceEffectUpdate", ClairvoyanceEffectUpdate},
    {"AddObjectEnchantment", AddObjectEnchantment},
    {"SummonCreatureEffectUpdate", SummonCreatureEffectUpdate},
    {"SummonCreatureEffectRemove", SummonCreatureEffectRemove},
    {"MagicTargetRemoveActiveEffect", MagicTargetRemoveActiveEffect},
    {"SummonCreateReference", SummonCreateReference},
    {"MagicPartActor", MagicPartActor},
    {"EndActiveEffect", EndActiveEffect},
    {"ActorGetLevel", ActorGetLevel},
    {"ConstructFormList", ConstructFormList},
    {"DestroyFormList", DestroyFormList},
    {"FillFromLeveledList", FillFromLeveledList},
    {"FirstFormOfList", FirstFormOfList},
    {"AfterPlayerEffectRemoved", AfterPlayerEffectRemoved},
    {"RandWrapper", RandWrapper},
    {"CheckReflect", CheckReflect},
    {"CheckAbsorb", CheckAbsorb},
    {"ActorMoveToLow", ActorMoveToLow},
    {"ActorMoveToMiddleHigh", ActorMoveToMiddleHigh},
    {"ActorMoveToMiddleLow", ActorMoveToMiddleLow},
    {"MoveRefToNewSpace", MoveRefToNewSpace},
    {"LoadDoorPursuerLimit", LoadDoorPursuerLimit},
    {"ActorIsFleeing", ActorIsFleeing},
    {"ActorHealthOk", ActorHealthOk},
    {"TextureAccessor", TextureAccessor},
    {"TextureGetSizeX", TextureGetSizeX},
    {"TextureGetSizeY", TextureGetSizeY},
    {"DynamicRhiGlobal", DynamicRhiGlobal},
    {"D3D12RhiVtable", D3D12RhiVtable},
    {"RhiCommandListGlobal", RhiCommandListGlobal},
    {"Texture2DResourceVtable", Texture2DResourceVtable},
    {"RhiResourceRelease", RhiResourceRelease},
    {"FirstScriptCommand", FirstScriptCommand},
    {"ConsolePrint", ConsolePrint},
    {"ExtractArgs", ExtractArgs},
    {"DefaultCommandParser", DefaultCommandParser},
    {"RefrTypeDescriptor", RefrTypeDescriptor},
    {"CellTypeDescriptor", CellTypeDescriptor},
    {"ActorSetAV_Impl", ActorSetAV_Impl},
    {"KsrFrameCallSite", KsrFrameCallSite},
    {"LookupFormById", LookupFormById},
    {"GameDynamicCast", GameDynamicCast},
    {"FormTypeDescriptor", FormTypeDescriptor},
    {"ActorTypeDescriptor", ActorTypeDescriptor},
    {"ObjectArrayChunks", ObjectArrayChunks},
    {"ObjectArrayNumElements", ObjectArrayNumElements},
    {"ConsoleManager", ConsoleManager},
    {"SetConsoleVariableInt", SetConsoleVariableInt},
    {"ConsoleCommandTable", ConsoleCommandTable},
    {"ParameterTypeTable", ParameterTypeTable},
    {"IsParameterFormType", IsParameterFormType},
    {"IsParameterReferenceType", IsParameterReferenceType},
    {"ResolveCommandByOpcode", ResolveCommandByOpcode},
    {"GetCommandParameterCount", GetCommandParameterCount},
    {"ConsolePatchTableLoad1", ConsolePatchTableLoad1},
    {"ConsolePatchTableLoad2", ConsolePatchTableLoad2},
    {"ConsolePatchTableLoad3", ConsolePatchTableLoad3},
    {"ConsolePatchTableLoad4", ConsolePatchTableLoad4},
    {"ConsolePatchTableLoadPlus8", ConsolePatchTableLoadPlus8},
    {"ConsolePatchTableLoadPlus16", ConsolePatchTableLoadPlus16},
    {"ConsolePatchRawZero", ConsolePatchRawZero},
    {"ConsolePatchLastRecordLoad", ConsolePatchLastRecordLoad},
    {"ConsolePatchCountMinusOne1", ConsolePatchCountMinusOne1},
    {"ConsolePatchCountMinusOne2", ConsolePatchCountMinusOne2},
    {"ConsolePatchCount", ConsolePatchCount},
    {"ConsolePatchOpcodeEnd1", ConsolePatchOpcodeEnd1},
    {"ConsolePatchOpcodeEnd2", ConsolePatchOpcodeEnd2},
    {"ProcessConsoleExec", ProcessConsoleExec},
    {"ConsoleSetState", ConsoleSetState},
    {"ScriptExecuteStatement", ScriptExecuteStatement},
    {"UFunctionInvoke", UFunctionInvoke},
    {"ProcessScriptFunction", ProcessScriptFunction},
    {"D3D12ViewportPresentChecked", D3D12ViewportPresentChecked},
    {"AddDoorToPathingGraph", AddDoorToPathingGraph},
    {"AdvanceGameClock", AdvanceGameClock},
    {"BackgroundWidgetScreenshotCaptured", BackgroundWidgetScreenshotCaptured},
    {"BackgroundWidgetSetBackgroundImage", BackgroundWidgetSetBackgroundImage},
    {"BuildDialogueResponses", BuildDialogueResponses},
    {"BuildSavPath", BuildSavPath},
    {"CommitDocking", CommitDocking},
    {"DrinkPotion", DrinkPotion},
    {"EatIngredient", EatIngredient},
    {"FloraHarvest", FloraHarvest},
    {"PlayerDropObject", PlayerDropObject},
    {"QuantityMenuClick", QuantityMenuClick},
    {"InventoryChangesRemoveItem", InventoryChangesRemoveItem},
    {"MerchantContainer", MerchantContainer},
    {"QuantityControlValue", QuantityControlValue},
    {"AfterQuantityPickUp", AfterQuantityPickUp},
    {"MerchantItemValue", MerchantItemValue},
    {"MerchantStockTransfer", MerchantStockTransfer},
    {"PlayerPickUpObject", PlayerPickUpObject},
    {"SetHarvested", SetHarvested},
    {"StackExtraValue1", StackExtraValue1},
    {"StackExtraValue2", StackExtraValue2},
    {"CommitUndocking", CommitUndocking},
    {"CorvaleLoadGame", CorvaleLoadGame},
    {"CorvaleSaveGame", CorvaleSaveGame},
    {"DispatchGameBusEvent", DispatchGameBusEvent},
    {"DispatchGameBusEvent_Bool", DispatchGameBusEvent_Bool},
    {"DispatchGameBusEvent_Float", DispatchGameBusEvent_Float},
    {"DispatchGameBusEvent_Int", DispatchGameBusEvent_Int},
    {"DispatchGameBusEvent_Ptr", DispatchGameBusEvent_Ptr},
    {"DispatchGameBusEvent_PtrRefCount", DispatchGameBusEvent_PtrRefCount},
    {"EngineLoopExit", EngineLoopExit},
    {"EngineStringReserve", EngineStringReserve},
    {"SlateOnKeyDown", SlateOnKeyDown},
    {"SlateOnKeyChar", SlateOnKeyChar},
    {"FastTravelExecute", FastTravelExecute},
    {"FreezeOriginalGame", FreezeOriginalGame},
    {"GameUpdate", GameUpdate},
    {"GetBaseName", GetBaseName},
    {"GetGameEventBus", GetGameEventBus},
    {"GetSaveDir", GetSaveDir},
    {"GetStageItemLogText", GetStageItemLogText},
    {"IsMenuMode", IsMenuMode},
    {"KsrObjectRefDestructor", KsrObjectRefDestructor},
    {"LocalizedTextLookup", LocalizedTextLookup},
    {"LookupExteriorCell", LookupExteriorCell},
    {"MenuWorldPause", MenuWorldPause},
    {"OnLoadFinished", OnLoadFinished},
    {"OnLoadStarted", OnLoadStarted},
    {"PairedObjectFactory", PairedObjectFactory},
    {"PathingEngineGlobal", PathingEngineGlobal},
    {"QuickLoadInput_Pressed", QuickLoadInput_Pressed},
    {"RemoveDoorFromPathingGraph", RemoveDoorFromPathingGraph},
    {"ResolveReticleIcon", ResolveReticleIcon},
    {"RunResultScript", RunResultScript},
    {"SetCurrentCulture", SetCurrentCulture},
    {"ShowGenericMenu", ShowGenericMenu},
    {"TeleportPartnerSlot", TeleportPartnerSlot},
    {"TextFromString", TextFromString},
    {"UnfreezeOriginalGame", UnfreezeOriginalGame},
    {"UnrealLoadGame", UnrealLoadGame},
    {"UnrealQuickLoadGame", UnrealQuickLoadGame},
    {"UpdateSceneCaptureContentRenderThread", UpdateSceneCaptureContentRenderThread},
    {"WaterViewExtensionSetupView", WaterViewExtensionSetupView},
    {"PlayerCharacter", PlayerCharacter},
    {"PlayerPawnAimVector", PlayerPawnAimVector},
    {"LineOfSightScratch", LineOfSightScratch},
    {"DetectionDistanceLimit", DetectionDistanceLimit},
    {"DetectionThreshold", DetectionThreshold},
    {"DetectionFloor", DetectionFloor},
    {"ActorGetBaseActorValue", ActorGetBaseActorValue},
    {"ActorModBaseActorValue", ActorModBaseActorValue},
    {"MagicItemTypeDescriptor", MagicItemTypeDescriptor},
    {"CasterCastMagicItem", CasterCastMagicItem},
    {"NpcAutocalcStats", NpcAutocalcStats},
    {"ShowRaceSexMenu", ShowRaceSexMenu},
    {"ShowClassMenu", ShowClassMenu},
    {"AcceptRaceSexMenu", AcceptRaceSexMenu},
    {"AcceptClassMenu", AcceptClassMenu},
    {"AcceptBirthSignMenu", AcceptBirthSignMenu},
    {"UnprotectedClassFormId", UnprotectedClassFormId},
    {"FindOpenMenu", FindOpenMenu},
    {"AfterProgressRestored", AfterProgressRestored},
    {"LeveledCreatureSpawn", LeveledCreatureSpawn},
    {"RollLeveledItems", RollLeveledItems},
    {"ActorBaseDataGetLevel", ActorBaseDataGetLevel},
    {"EmptySpawnList", EmptySpawnList},
    {"DeleteReference", DeleteReference},
    {"ReversePairingCarryOverWalk", ReversePairingCarryOverWalk},
    {"SendCommand", SendCommand},
    {"SpawnActor", SpawnActor},
    {"StringParam", StringParam},
    {"GameAllocate", GameAllocate},
    {"ConstructExtraList", ConstructExtraList},
    {"SetDurabilityExtra", SetDurabilityExtra},
    {"SetChargeExtra", SetChargeExtra},
    {"RemoveExtra", RemoveExtra},
    {"BaseContainer", BaseContainer},
    {"CountInBaseContainer", CountInBaseContainer},
    {"ExtraListStackCount", ExtraListStackCount},
    {"MoveRefToAnchor", MoveRefToAnchor},
    {"SetRefPosition", SetRefPosition},
    {"RunScriptCommand", RunScriptCommand},
    {"ScriptCommandFunction", ScriptCommandFunction},
    {"CharacterController", CharacterController},
    {"ControllerState", ControllerState},
    {"SetControllerPosition", SetControllerPosition},
    {"UpdateSceneNode", UpdateSceneNode},
    {"UpdateSceneNodeWorld", UpdateSceneNodeWorld},
    {"ReferenceTypeDescriptor", ReferenceTypeDescriptor},
    {"NameComponentDescriptor", NameComponentDescriptor},
    {"GlobalVariableTypeDescriptor", GlobalVariableTypeDescriptor},
    {"WeatherTypeDescriptor", WeatherTypeDescriptor},
    {"SkyGlobal", SkyGlobal},
    {"PickClimateWeather", PickClimateWeather},
    {"SetSkyWeather", SetSkyWeather},
    {"ExecuteCommandThroughScript", ExecuteCommandThroughScript},
    {"FormRegistryGlobal", FormRegistryGlobal},
    {"AddFormToRegistry", AddFormToRegistry},
    {"SetEngineString", SetEngineString},
    {"SetQuestRunning", SetQuestRunning},
    {"SetQuestStage", SetQuestStage},
    {"MarkQuestCompleted", MarkQuestCompleted},
    {"SetPlayerActiveQuest", SetPlayerActiveQuest},
    {"GameFree", GameFree},
    {"GlobalsByEditorId", GlobalsByEditorId},
    {"RegisterGlobalEditorId", RegisterGlobalEditorId},
    {"MenuTargetHolder", MenuTargetHolder},
    {"CloseCurrentMenu", CloseCurrentMenu},
    {"BuildHudMessage", BuildHudMessage},
    {"QueueHudMessage", QueueHudMessage},
    {"DestroyHudMessageElement", DestroyHudMessageElement},
    {"ShowBirthsignMenu", ShowBirthsignMenu},
    {"PlayerClassForMenu", PlayerClassForMenu},
    {"ClassFormIsUsable", ClassFormIsUsable},
    {"PlayerFallbackClass", PlayerFallbackClass},
    {"PlayerSetBirthsign", PlayerSetBirthsign},
    {"PlayerEffectsRefresh", PlayerEffectsRefresh},
    {"PhenotypeDataCopy", PhenotypeDataCopy},
    {"TopicFormConstruct", TopicFormConstruct},
    {"TopicInfoFormConstruct", TopicInfoFormConstruct},
    {"TopicAddInfo", TopicAddInfo},
    {"PlayerAddTopic", PlayerAddTopic},
    {"ResponseConstruct", ResponseConstruct},
    {"SetExtraListStackCount", SetExtraListStackCount},
    {"PackageConstruct", PackageConstruct},
    {"PackageSetType", PackageSetType},
    {"PackageTargetInit", PackageTargetInit},
    {"PackageSetTarget", PackageSetTarget},
    {"TargetSetKind", TargetSetKind},
    {"TargetSetReference", TargetSetReference},
    {"TargetSetCount", TargetSetCount},
    {"PackageLocationInit", PackageLocationInit},
    {"PackageSetLocation", PackageSetLocation},
    {"ActorStartPackage", ActorStartPackage},
    {"KeepAliveValue", KeepAliveValue},
    {"GetReferenceWorldSpace", GetReferenceWorldSpace},
    {"PendingDisableList", PendingDisableList},
    {"ReferenceUndoDisable", ReferenceUndoDisable},
    {"FactionTypeDescriptor", FactionTypeDescriptor},
    {"SetFactionRank", SetFactionRank},
    {"SummonAttach", SummonAttach},
    {"SummonRefresh", SummonRefresh},
};

}  // namespace Keel::Game::Offsets
