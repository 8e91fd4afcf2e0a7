// Every asserted size and offset of a structure that crosses a boundary, written as a manifest and
// compared with the checked-in golden file; a Windows build regenerates and diffs it.
#include <Windows.h>
#include <TlHelp32.h>
#include <delayimp.h>
#include <DotNetLoader.h>
#include <Unreal/Core/Containers/Array.hpp>
#include <Unreal/FFrame.hpp>
#include <Unreal/FString.hpp>
#include <Unreal/FWeakObjectPtr.hpp>
#include <Unreal/NameTypes.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectArray.hpp>
#include <HalyardCef/HalyardCefApi.h>

#include "client/engine/ue/ScriptMapLayout.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/beside_program.hpp"

namespace {

// Needs a stream named out in scope. #T prints the type as spelt at the call, without its
// namespace, so HLY_SIZE(IMAGE_DOS_HEADER) writes "IMAGE_DOS_HEADER size 64". A type with a comma
// in its template arguments would be split into two macro arguments.
#define HLY_SIZE(T) out << #T " size " << sizeof(T) << "\n"
// Writes "Type.member offset"; for e_lfanew below that is "IMAGE_DOS_HEADER.e_lfanew 60".
#define HLY_OFFSET(T, m) out << #T "." #m " " << offsetof(T, m) << "\n"

// The text is compared as a whole, so the order of these lines is part of the golden file: moving,
// adding or renaming one means regenerating it.
std::string Manifest() {
  std::ostringstream out;
  // Rax, R12 and Rip exist only in the x64 CONTEXT, which ties this test to x64 builds.
  HLY_SIZE(CONTEXT);
  HLY_OFFSET(CONTEXT, ContextFlags);
  HLY_OFFSET(CONTEXT, Dr0);
  HLY_OFFSET(CONTEXT, Dr7);
  HLY_OFFSET(CONTEXT, Rax);
  HLY_OFFSET(CONTEXT, Rsp);
  HLY_OFFSET(CONTEXT, R12);
  HLY_OFFSET(CONTEXT, Rip);
  HLY_OFFSET(CONTEXT, FltSave);
  HLY_SIZE(EXCEPTION_RECORD);
  HLY_OFFSET(EXCEPTION_RECORD, ExceptionAddress);
  HLY_OFFSET(EXCEPTION_RECORD, NumberParameters);
  HLY_OFFSET(EXCEPTION_RECORD, ExceptionInformation);
  HLY_SIZE(EXCEPTION_POINTERS);
  HLY_SIZE(MEMORY_BASIC_INFORMATION);
  HLY_OFFSET(MEMORY_BASIC_INFORMATION, RegionSize);
  HLY_OFFSET(MEMORY_BASIC_INFORMATION, Protect);
  // The snapshot functions want dwSize set to this size before the first call, so a wrong size
  // makes the enumeration fail; the same holds for PROCESSENTRY32W.
  HLY_SIZE(THREADENTRY32);
  HLY_OFFSET(THREADENTRY32, th32ThreadID);
  HLY_OFFSET(THREADENTRY32, th32OwnerProcessID);
  HLY_SIZE(PROCESSENTRY32W);
  HLY_OFFSET(PROCESSENTRY32W, th32ParentProcessID);
  HLY_OFFSET(PROCESSENTRY32W, szExeFile);
  HLY_SIZE(INPUT);
  // mi lies in a union with the keyboard and hardware input, so this one offset covers all three.
  // It is 8 on x64: a four-byte type field, then padding up to the pointer-aligned union.
  HLY_OFFSET(INPUT, mi);
  HLY_SIZE(MOUSEINPUT);
  HLY_OFFSET(MOUSEINPUT, dwFlags);
  // Pointer-sized, so padding comes before it: five four-byte fields end at 20 and it starts at
  // 24.
  HLY_OFFSET(MOUSEINPUT, dwExtraInfo);
  HLY_SIZE(KEYBDINPUT);
  HLY_OFFSET(KEYBDINPUT, dwFlags);
  HLY_SIZE(MONITORINFO);
  HLY_OFFSET(MONITORINFO, rcWork);
  HLY_OFFSET(MONITORINFO, dwFlags);
  HLY_SIZE(JOBOBJECT_BASIC_LIMIT_INFORMATION);
  HLY_OFFSET(JOBOBJECT_BASIC_LIMIT_INFORMATION, LimitFlags);
  HLY_SIZE(JOBOBJECT_EXTENDED_LIMIT_INFORMATION);
  HLY_SIZE(IMAGE_DOS_HEADER);
  HLY_OFFSET(IMAGE_DOS_HEADER, e_lfanew);
  HLY_SIZE(IMAGE_FILE_HEADER);
  HLY_SIZE(IMAGE_OPTIONAL_HEADER64);
  HLY_OFFSET(IMAGE_OPTIONAL_HEADER64, ImageBase);
  HLY_OFFSET(IMAGE_OPTIONAL_HEADER64, SizeOfImage);
  HLY_SIZE(IMAGE_NT_HEADERS64);
  // The four-byte signature and the 20-byte file header come first, which puts it at 24.
  HLY_OFFSET(IMAGE_NT_HEADERS64, OptionalHeader);
  HLY_SIZE(DelayLoadInfo);
  HLY_OFFSET(DelayLoadInfo, szDll);
  HLY_OFFSET(DelayLoadInfo, dlp);
  HLY_OFFSET(DelayLoadInfo, hmodCur);
  HLY_OFFSET(DelayLoadInfo, dwLastError);
  HLY_SIZE(DotNetLoaderHandoff);
  {
    // Engine layouts the UE4SS stand-in pins (assumptions for the Windows pass).
    using namespace RC::Unreal;
    // The using directive stays inside this block so that its names cannot clash with those of
    // Brig::Unreal in the next one.
    HLY_SIZE(UObject);
    HLY_SIZE(FName);
    HLY_SIZE(FString);
    HLY_SIZE(TArray<int>);
    HLY_SIZE(FWeakObjectPtr);
    HLY_SIZE(FUObjectItem);
    HLY_OFFSET(FUObjectItem, SerialNumber);
    HLY_SIZE(FChunkedFixedUObjectArray);
    HLY_OFFSET(FChunkedFixedUObjectArray, NumElements);
    // For the frame only offsets are recorded, not its size.
    HLY_OFFSET(FFrameLayout, Node);
    HLY_OFFSET(FFrameLayout, Object);
    HLY_OFFSET(FFrameLayout, Locals);
  }
  {
    // The script map's memory as the client reads and writes it.
    using namespace Brig::Unreal;
    HLY_SIZE(FScriptSparseArray);
    HLY_OFFSET(FScriptSparseArray, FirstFreeIndex);
    HLY_SIZE(FScriptSet);
    HLY_OFFSET(FScriptSet, HashSize);
    HLY_SIZE(FScriptMap);
  }
  HLY_SIZE(UnrealEngineSettings);
  HLY_OFFSET(UnrealEngineSettings, textureOffsetLimit);
  HLY_OFFSET(UnrealEngineSettings, textureAccessorAddress);
  HLY_OFFSET(UnrealEngineSettings, rhiSlotGetCommandQueue);
  HLY_OFFSET(UnrealEngineSettings, offsetGameThreadResource);
  HLY_OFFSET(UnrealEngineSettings, offsetImportedSize);
  HLY_SIZE(UnrealWidgetSettings);
  HLY_OFFSET(UnrealWidgetSettings, zOrder);
  HLY_SIZE(HalyardCefNativeBinding);
  HLY_OFFSET(HalyardCefNativeBinding, SetViewportInputMode);
  HLY_SIZE(SurfaceProbeResult);
  HLY_OFFSET(SurfaceProbeResult, texel);
  return out.str();
}

TEST(LayoutManifest, MatchesTheGoldenFile) {
  const std::string manifest = Manifest();
  // Written before the golden file is opened, so a missing or differing golden file still leaves
  // the new manifest on disk. The temporary stream closes at the end of this statement.
  std::ofstream(hly::test::besideProgram(HLY_LAYOUT_OUT)) << manifest;
  std::ifstream golden(hly::test::besideProgram(HLY_LAYOUT_GOLDEN));
  // Stops here when the file can't be opened; going on would only report a difference from empty
  // text.
  ASSERT_TRUE(golden) << "missing " << hly::test::besideProgram(HLY_LAYOUT_GOLDEN).string();
  std::stringstream want;
  // Both files are opened in text mode, so on Windows CRLF line ends in the golden file read as
  // the "\n" the manifest uses.
  want << golden.rdbuf();
  EXPECT_EQ(manifest, want.str()) << "regenerated manifest: " << hly::test::besideProgram(HLY_LAYOUT_OUT).string();
}

}  // namespace
