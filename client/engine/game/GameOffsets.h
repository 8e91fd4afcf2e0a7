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

struct Entry {
  std::string_view name;
  std::uint64_t offset;
};

// Every offset above, for the double-entry test.
inline constexpr Entry kAll[] = {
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
};

}  // namespace Keel::Game::Offsets
