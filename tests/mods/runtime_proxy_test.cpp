// Descriptors, the reload helpers and the runtime-neutral proxy over recording hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/mods/runtime/assembly_reload.hpp"
#include "server/mods/runtime/coreclr_runtime_proxy.hpp"
#include "server/mods/runtime/runtime_proxy.hpp"
#include "tests/mods/mod_test_support.hpp"
#include "tests/support/beside_program.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::string kAsm = "Mod.Core, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null";

TEST(TypeDescriptors, PrintCompareAndHash) {
  const TypeDesc point = TypeDesc::Named(kAsm, "Mod", "Point", true);
  TypeDesc list = TypeDesc::Named(kAsm, "Mod", "List`1");
  list.GenericArguments = std::vector<TypeDesc>{point};
  EXPECT_EQ(list.ToString(), "Mod.List`1<Mod.Point>");
  // Arrays and pointers carry no name of their own; the text is the first generic argument
  // followed by the suffix.
  EXPECT_EQ((TypeDesc{{}, TypeDesc::kArray, {}, {}, true, std::vector<TypeDesc>{point}}.ToString()), "Mod.Point[]");
  EXPECT_EQ((TypeDesc{{}, TypeDesc::kPointer, {}, {}, true, std::vector<TypeDesc>{point}}.ToString()), "Mod.Point*");
  EXPECT_THROW((TypeDesc{{}, 9, {}, {}, false, {}}.ToString()), ArgumentOutOfRangeException);

  // A named type with an empty name prints as void, and the ref modifier is dropped with it.
  EXPECT_EQ((ParamDesc{ParamModDesc::Ref, TypeDesc{{}, TypeDesc::kNamed, {}, {}, false, {}}}.ToString()), "void");
  EXPECT_EQ((ParamDesc{ParamModDesc::Ref, point}.ToString()), "ref Mod.Point");
  EXPECT_EQ((ParamDesc{ParamModDesc::Out, point}.ToString()), "out Mod.Point");
  try {
    (void)ParamDesc{static_cast<ParamModDesc>(7), point}.ToString();
    ADD_FAILURE();
  } catch (const ArgumentOutOfRangeException& e) {
    // An unknown type kind throws the same exception type, so the parameter name is what ties this
    // failure to the modifier.
    EXPECT_EQ(e.paramName(), "modDesc");
  }
  EXPECT_EQ((DelegateTypeDesc{ParamDesc{}, true, {ParamDesc{ParamModDesc::None, point}}, {}}.ToString()), "void (Mod.Point)");

  // An absent argument list never equals an empty one; arguments compare one level deep.
  TypeDesc empty = point;
  empty.GenericArguments = std::vector<TypeDesc>{};
  EXPECT_NE(point, empty);
  TypeDesc deeper = list;
  (*deeper.GenericArguments)[0].GenericArguments = std::vector<TypeDesc>{point};
  // These are List`1<Point> and List`1<Point<Point>>: they differ only at the second level, which
  // the comparison does not reach.
  EXPECT_EQ(list, deeper);
  EXPECT_EQ(point, TypeDesc::Named(kAsm, "Mod", "Point", true));
  EXPECT_EQ(point.GetHashCode(), TypeDesc::Named(kAsm, "Mod", "Point", true).GetHashCode());
  // Only the last argument differs, so the value-type flag takes part in equality.
  EXPECT_NE(point, TypeDesc::Named(kAsm, "Mod", "Point", false));
}

TEST(AssemblyRenameHelper, FollowsChainsAndTranslatesDescriptors) {
  AssemblyRenameHelper renames;
  renames.Record("A, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null", "B, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  renames.Record("B, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null", "C, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  // A was recorded as B and B as C, so one lookup has to follow both steps and not stop at B.
  EXPECT_EQ(renames.TranslateName(std::optional<std::string>("A, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null")).Mapped.FullName,
            "C, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  const TypeDesc element = TypeDesc::Named("A, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null", "Ns", "E");
  const TypeDesc array{{}, TypeDesc::kArray, {}, {}, false, std::vector<TypeDesc>{element}};
  const auto t = renames.TranslateName(array);
  EXPECT_EQ(t.ToString(), "Ns.E[]");
  // An array descriptor names no assembly, so its mapped form is the core library's Array. Only
  // the element goes through the renames, and Given keeps the descriptor as it was passed in.
  EXPECT_EQ(t.Mapped.Assembly.FullName, std::string(kCoreLibraryFullName));
  EXPECT_EQ(t.Mapped.Name, "Array");
  // True although the array was built with false: the mapped form does not take this flag from the
  // given one.
  EXPECT_TRUE(t.Mapped.IsValueType);
  EXPECT_EQ((*t.Mapped.GenericArguments)[0].Assembly.FullName, "C, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
  EXPECT_EQ(t.Given, array);
  EXPECT_THROW(renames.TranslateName(TypeDesc{{}, TypeDesc::kNamed, {}, {}, false, {}}), InvalidOperationException);
  // A pointer without an argument list has no element to translate, which fails differently from
  // the blank named type above.
  EXPECT_THROW(renames.TranslateName(TypeDesc{{}, TypeDesc::kPointer, {}, {}, false, {}}), IndexOutOfRangeException);
}

TEST(ReloadPatternHelper, RawNamesAndVerdicts) {
  EXPECT_EQ(ReloadPatternHelper::GetRawFromPath("/srv/mods/Mod.Core.dll"), "/srv/mods/Mod.Core");
  // The raw name runs from the first forward slash to the last dot, so "C:\mods" and ".dll" both
  // fall away. A path without a forward slash is refused, as the next check shows.
  EXPECT_EQ(ReloadPatternHelper::GetRawFromPath("C:\\mods/x/Mod.dll"), "/x/Mod");
  EXPECT_THROW(ReloadPatternHelper::GetRawFromPath("Mod.dll"), ArgumentOutOfRangeException);
  EXPECT_EQ(ReloadPatternHelper::GetRawFromName(kAsm), "Mod.Core");
  // The comma inside the brackets belongs to the generic argument; the name ends at the first
  // comma outside them.
  EXPECT_EQ(ReloadPatternHelper::GetRawFromName("G`1[[X, Y]], Lib, Version=1.0.0.0"), "G`1[[X, Y]]");
  EXPECT_THROW(ReloadPatternHelper::GetRawFromName("NoComma"), ArgumentOutOfRangeException);
  ReloadPatternHelper h;
  EXPECT_FALSE(h.ShouldReloadRawName("Mod.Core"));
  h.AddPattern("Mod", true);
  h.AddPattern("Core", false);
  // "Mod.Core" fits both patterns and comes out false, so the exclusion added second holds against
  // the earlier inclusion. "Mod.Extra" fits only the first pattern.
  EXPECT_FALSE(h.ShouldReloadRawName("Mod.Core"));
  EXPECT_TRUE(h.ShouldReloadRawName("Mod.Extra"));
}

// A proxy whose hooks record and can be told to fail.
class RecordingProxy
    : public RuntimeProxyBase<CoreClrAssemblyData, CoreClrTypeData, CoreClrMethodData, CoreClrObjectData> {
 public:
  RecordingProxy() : RuntimeProxyBase(Halyard::Core::Logger()) {}
  // Holds the hook calls in order, so a test can also see that a refused request never got as far
  // as a hook.
  std::vector<std::string> calls;
  bool failFileLoad = false;
  static inline int function = 0;

 protected:
  void InitImpl(bool) override { calls.push_back("init"); }
  void LoadAssemblyImpl(std::optional<CoreClrAssemblyData>& data, const std::string& name) override {
    calls.push_back("name " + name);
    data = CoreClrAssemblyData{name, "x.dll"};
  }
  void LoadAssemblyFromFileImpl(std::optional<CoreClrAssemblyData>& data, const std::string& name,
                                const std::string& path) override {
    calls.push_back("file " + name + "|" + path);
    // Thrown after the call is recorded but before data is set, so the base class is left with a
    // failed load and no assembly data.
    if (failFileLoad) throw FileNotFoundException("Assembly not found", path);
    data = CoreClrAssemblyData{name, path};
  }
  CoreClrMethodData GetMethodDataImpl(const std::string& name, const CoreClrTypeData& type) override {
    calls.push_back("method " + type.CoreClrFullName() + "|" + name);
    // Any non-null address will do, since the invoke hook below only records and never calls it.
    return CoreClrMethodData{&function};
  }
  void InvokeStaticMethodImpl(const CoreClrMethodData&, const void*, void*, StaticInvoker) override {
    calls.push_back("invoke");
  }
};

std::string seedAssembly(const char* name) { return (hly::test::besideProgram(HLY_MOD_CORPUS) / "assembly_metadata" / name).string(); }

// Takes one proxy through its life in order, from registration through Load and Init to types,
// methods and freeing. Later steps use handles made by earlier ones, so the order of the blocks
// matters.
TEST(RuntimeProxy, RegistrationLoadingAndLifeCycle) {
  RecordingProxy p;
  const std::string file = seedAssembly("hota.dll");
  const auto a = p.GetAssemblyFromFile(file, std::nullopt, true);
  // The same path gives the same handle, and the false passed here does not replace the reload
  // flag set by the first call.
  EXPECT_EQ(a, p.GetAssemblyFromFile(file, std::string("x.pdb"), false));
  EXPECT_TRUE(p.Assembly(a).Reload);
  EXPECT_THROW(p.LoadAssembly(a, false), InvalidOperationException);  // not loaded yet
  p.Load();
  EXPECT_THROW(p.Load(), InvalidOperationException);
  p.Init(false);
  EXPECT_THROW(p.Init(false), InvalidOperationException);

  // This spelling leads to the same file through "..", yet it registers as an assembly of its own,
  // here without reload.
  const std::string other = seedAssembly("../assembly_metadata/hota.dll");
  const auto plain = p.GetAssemblyFromFile(other, std::nullopt, false);
  EXPECT_THROW(p.LoadAssembly(plain, true), InvalidOperationException);  // not reloadable
  EXPECT_FALSE(p.Assembly(plain).Loaded);
  p.LoadAssembly(plain, false);
  p.LoadAssembly(plain, false);  // once
  // The identity passed to the hook comes from the file's metadata, not its file name. The refused
  // loads and the repeated one left no entry.
  EXPECT_THAT(p.calls, ElementsAre("init", "file Halyard.Fixtures.HotA, Version=1.2.3.4, Culture=neutral, "
                                           "PublicKeyToken=d28f45ef89b11576|" + other));

  EXPECT_THROW(p.GetType(plain, "Ns", std::nullopt, false, {}), InvalidOperationException);
  const auto list = p.LoadType(plain, std::string("Ns"), "List", false, {TypeDesc::Named("Dep, Version=1.0.0.0", "D", "E")});
  // One generic argument turns "List" into the definition "List`1". Writing the arity out, as in
  // the next check, finds the same type and does not add it twice.
  EXPECT_EQ(p.Type(p.Type(list).GenericDefinition).Desc.Given.Name, "List`1");
  EXPECT_EQ(p.LoadType(plain, std::string("Ns"), "List`1", false, {TypeDesc::Named("Dep, Version=1.0.0.0", "D", "E")}), list);
  EXPECT_EQ(p.Type(list).Data->CoreClrFullName(), "Ns.List`1, Halyard.Fixtures.HotA");
  EXPECT_THROW(p.LoadType(plain, std::nullopt, "Global", false, {}), InvalidOperationException);

  const auto t = p.LoadType(plain, std::string("Ns"), "Host", false, {});
  const ParamDesc arg{ParamModDesc::None, TypeDesc::Named(kAsm, "Ns", "Arg", true)};
  const auto m = p.GetMethod(t, "InitializeManaged", true, {}, {arg}, ParamDesc{});
  // The return type is not part of a method's key: asking with R in place of the default still
  // finds m.
  EXPECT_EQ(p.GetMethod(t, "InitializeManaged", true, {}, {arg}, ParamDesc{ParamModDesc::None, TypeDesc::Named(kAsm, "Ns", "R", true)}), m);
  EXPECT_THROW(p.InvokeStaticMethod(m, 5), InvalidOperationException);  // not loaded
  p.LoadMethod(m);
  p.InvokeStaticMethod(m, 5);
  EXPECT_EQ(p.calls.back(), "invoke");
  try {
    p.GetMethod(TypeProxyHandle{}, "Run", true, {}, {}, ParamDesc{});
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "Invalid null type handle while accessing Run");
  }

  // Freeing a type frees its methods and its keys: the same names register afresh.
  p.FreeTypeEntry(t);
  // The freed method can still be looked up, but its record now holds a null handle.
  EXPECT_FALSE(p.Method(m).Handle);
  EXPECT_THROW(p.FreeTypeEntry(t), InvalidOperationException);
  // 99 was never handed out, which is a different error from the second free of a known handle
  // above.
  EXPECT_THROW(p.FreeMethodEntry(MethodProxyHandle{99}), ArgumentOutOfRangeException);
  const auto again = p.GetType(plain, "Ns", std::string("Host"), false, {});
  // The new registration does not reuse the freed handle, so an old copy of t cannot stand for the
  // new type.
  EXPECT_NE(again, t);
}

TEST(RuntimeProxy, AFailedLoadIsReportedOnRepeat) {
  RecordingProxy p;
  p.Load();
  p.Init(false);
  p.failFileLoad = true;
  const std::string file = seedAssembly("hotb.dll");
  const auto a = p.GetAssemblyFromFile(file, std::nullopt, false);
  EXPECT_THROW(p.LoadAssembly(a, false), FileNotFoundException);
  // The hook's exception must not leave the assembly marked as loading.
  EXPECT_FALSE(p.Assembly(a).Loading);
  try {
    p.LoadAssembly(a, false);
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    // The repeat throws another type than the first try and names the file, where the first passed
    // on the hook's own exception.
    EXPECT_EQ(std::string(e.what()), "Failed to load: " + file);
  }
  // A file that is no assembly fails in the reader, and the same way on repeat.
  Testing::ScratchDir dir;
  const auto junk = p.GetAssemblyFromFile(dir.write("junk.dll", "MZ not really").string(), std::nullopt, false);
  // failFileLoad is still set, so getting InvalidDataException and not FileNotFoundException shows
  // that the metadata is read before the hook is called.
  EXPECT_THROW(p.LoadAssembly(junk, false), InvalidDataException);
  EXPECT_THROW(p.LoadAssembly(junk, false), InvalidOperationException);
}

}  // namespace
}  // namespace Halyard::Relay::Server::Mods::Runtime
