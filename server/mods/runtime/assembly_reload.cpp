/*
 * Gives an assembly a new identity on disk so that a changed build can be loaded beside the old
 * one, and keeps names pointing at the newest clone. Cloning copies the input to a working file,
 * rewrites its name and references, moves the result into a clone folder and then records old name
 * to new name in the rename map. Translation follows that map for names, references, types,
 * parameters and delegate signatures. Because references are rewritten from entries already
 * recorded, a dependency has to be cloned before the assemblies that use it. The pattern code
 * decides by raw name whether to reload and finds the file for a name.
 */
#include "server/mods/runtime/assembly_reload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "native/errors.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

namespace fs = std::filesystem;

// ---- AssemblyRenameHelper ----

Translated<AssemblyDesc> AssemblyRenameHelper::TranslateName(const std::optional<std::string>& fullName) const {
  // Both halves start as the input, so a name without a map entry comes back unchanged and an
  // absent name stays absent.
  Translated<AssemblyDesc> out{AssemblyDesc{fullName}, AssemblyDesc{fullName}};
  if (!fullName) return out;
  // A recorded chain cannot loop (each clone name carries one more suffix), but guard anyway.
  for (std::size_t steps = 0; steps <= map_.size(); ++steps) {
    // Each step looks up the result of the last one. With A mapped to B and B mapped to C, A
    // passes through B and ends at C, where the lookup fails and the loop stops.
    const auto it = map_.find(*out.Mapped.FullName);
    if (it == map_.end()) break;
    out.Mapped.FullName = it->second;
  }
  return out;
}

AssemblyIdentity AssemblyRenameHelper::TranslateName(const AssemblyIdentity& reference) const {
  if (reference.Name.empty()) throw InvalidOperationException("");
  const std::string fullName = reference.FullName();
  // An unmapped reference is returned as it stands, not rebuilt from its display name, because
  // that text holds only a token and would lose a full public key and the flags.
  if (!map_.contains(fullName)) return reference;
  return AssemblyIdentity::ParseFullName(*TranslateName(std::optional<std::string>(fullName)).Mapped.FullName);
}

// Recurses through generic arguments and element types, so a renamed assembly is replaced at any
// depth, such as the argument of a list inside an array.
TypeDesc AssemblyRenameHelper::MapType(const TypeDesc& type) const {
  // Pointers and arrays keep their element type as the first generic argument; a descriptor
  // without one is rejected here before front() is used on an empty list.
  auto element = [&type]() -> const TypeDesc& {
    if (!type.GenericArguments || type.GenericArguments->empty()) throw IndexOutOfRangeException();
    return type.GenericArguments->front();
  };
  switch (type.Kind) {
    case TypeDesc::kNamed: {
      if (!type.Name) throw InvalidOperationException("");
      TypeDesc out{TranslateName(type.Assembly.FullName).Mapped, TypeDesc::kNamed, type.Namespace, type.Name,
                   type.IsValueType, std::nullopt};
      // An absent argument list stays absent and an empty one stays empty.
      if (type.GenericArguments) {
        out.GenericArguments.emplace();
        for (const auto& a : *type.GenericArguments) out.GenericArguments->push_back(MapType(a));
      }
      return out;
    }
    case TypeDesc::kPointer:
      return TypeDesc{AssemblyDesc{}, TypeDesc::kPointer, std::nullopt, std::nullopt, true,
                      std::vector<TypeDesc>{MapType(element())}};
    case TypeDesc::kArray:
      // An array is always described as System.Array of the core library, whatever assembly the
      // input names; only its element goes through the map.
      return TypeDesc{AssemblyDesc{std::string(kCoreLibraryFullName)}, TypeDesc::kArray, "System", "Array", true,
                      std::vector<TypeDesc>{MapType(element())}};
    default: throw ArgumentOutOfRangeException("Kind");
  }
}

Translated<TypeDesc> AssemblyRenameHelper::TranslateName(const TypeDesc& type) const { return {type, MapType(type)}; }

Translated<ParamDesc> AssemblyRenameHelper::TranslateName(const ParamDesc& param) const {
  // A plain void has no type to map, so both halves are default descriptors. A void with a
  // modifier, such as a by-reference one, takes the normal path.
  if (param.IsVoid() && param.Modifier == ParamModDesc::None) return {ParamDesc{}, ParamDesc{}};
  return {param, ParamDesc{param.Modifier, MapType(param.Type)}};
}

Translated<DelegateTypeDesc> AssemblyRenameHelper::TranslateName(const DelegateTypeDesc& signature) const {
  DelegateTypeDesc mapped{TranslateName(signature.ReturnType).Mapped, signature.IsStatic, {}, {}};
  for (const auto& p : signature.Parameters) mapped.Parameters.push_back(TranslateName(p).Mapped);
  for (const auto& g : signature.GenericArguments) mapped.GenericArguments.push_back(MapType(g));
  return {signature, std::move(mapped)};
}

std::optional<std::vector<Translated<TypeDesc>>> AssemblyRenameHelper::TranslateName(
    const std::optional<std::vector<TypeDesc>>& types) const {
  if (!types) return std::nullopt;
  std::vector<Translated<TypeDesc>> out;
  for (const auto& t : *types) out.push_back(TranslateName(t));
  return out;
}

std::vector<Translated<ParamDesc>> AssemblyRenameHelper::TranslateName(const std::vector<ParamDesc>& params) const {
  std::vector<Translated<ParamDesc>> out;
  for (const auto& p : params) out.push_back(TranslateName(p));
  return out;
}

void AssemblyRenameHelper::ProcessAssembly(AssemblyMetadata& assembly) const {
  for (std::size_t i = 0; i < assembly.References().size(); ++i) {
    const AssemblyIdentity& ref = assembly.References()[i];
    AssemblyIdentity translated = TranslateName(ref);
    // Only references that differ are set, so an assembly without renamed dependencies is not
    // marked as changed by this pass.
    if (!(translated == ref)) assembly.SetReference(i, std::move(translated));
  }
}

// ---- AssemblyCopyHelper ----

namespace {

std::string randomName(std::size_t length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out;
  // The modulus leaves out the terminating zero of the array, giving an index from 0 to 35.
  for (std::size_t i = 0; i < length; ++i) out.push_back(kChars[device() % (sizeof(kChars) - 1)]);
  return out;
}

void copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // The source is looked at only after a failure, to tell a missing input from other copy
    // errors.
    if (!fs::exists(from)) throw FileNotFoundException("Could not find file '" + from + "'.", from);
    throw IOException("Could not copy '" + from + "' to '" + to + "': " + ec.message());
  }
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

AssemblyCloneResult describe(const AssemblyMetadata& md) {
  AssemblyCloneResult r;
  // A nameless assembly or reference is refused, since its full name could not serve as a key in
  // the rename map.
  if (md.Identity().Name.empty()) throw InvalidOperationException("");
  r.FullName = md.Identity().FullName();
  for (const auto& ref : md.References()) {
    if (ref.Name.empty()) throw InvalidOperationException("");
    std::string name = ref.FullName();
    if (std::find(r.References.begin(), r.References.end(), name) == r.References.end()) r.References.push_back(name);
  }
  return r;
}

}  // namespace

AssemblyCopyHelper::AssemblyCopyHelper(std::optional<std::string> tempDirectory)
    : tempDirectory_(tempDirectory ? std::move(*tempDirectory) : fs::temp_directory_path().string()) {}

AssemblyCloneResult AssemblyCopyHelper::CreateAssemblyClone(bool reload, const std::string& path,
                                                            const std::optional<std::string>& pdbPath,
                                                            AssemblyRenameHelper& renames) {
  // Without reload the file is used where it lies and the rename map is left untouched.
  if (reload) return CreateAssemblyCloneForReload(path, pdbPath, renames);
  AssemblyCloneResult r = describe(AssemblyMetadata::ReadFile(path));
  r.LoadedPath = path;
  r.LoadedPdbPath = pdbPath;
  return r;
}

AssemblyCloneResult AssemblyCopyHelper::CreateAssemblyCloneForReload(const std::string& path,
                                                                     const std::optional<std::string>& pdbPath,
                                                                     AssemblyRenameHelper& renames) {
  // The folder and suffix are made once, by the first clone, and shared by later ones. That keeps
  // the clone name of a given assembly the same for the life of this helper.
  if (!cloneFolder_) {
    // A fresh private folder; an existing path is never taken over.
    for (int attempt = 0;; ++attempt) {
      const std::string suffix = randomName(8) + "." + randomName(3);
      const std::string folder = (fs::path(tempDirectory_) / suffix).string();
      if (::mkdir(folder.c_str(), 0700) == 0) {
        cloneSuffix_ = suffix;
        cloneFolder_ = folder;
        break;
      }
      // Only a name collision is worth another try. Attempts run from 0 to 16, so the seventeenth
      // collision raises the error, as does any other failure at once.
      if (errno != EEXIST || attempt == 16) {
        throw IOException("Could not create the clone folder '" + folder + "': " + std::strerror(errno));
      }
    }
  }
  std::string working = (fs::path(tempDirectory_) / "tmpXXXXXX").string();
  // mkstemp replaces the six X characters inside the string itself, so afterwards it holds the
  // real path.
  const int fd = ::mkstemp(working.data());
  if (fd < 0) throw IOException(std::string("Could not create a temporary file: ") + std::strerror(errno));
  ::close(fd);
  copyFile(path, working);

  AssemblyMetadata md = AssemblyMetadata::ReadFile(working);
  // Taken before the rename, so the result reports the original full name and the original
  // references, while LoadedPath points at the clone.
  AssemblyCloneResult r = describe(md);
  const std::string newName = md.Identity().Name + "__" + *cloneSuffix_;
  // The runtime finds an assembly of a component folder by its file name, so a clone's file carries
  // the clone's simple name; the same file always lands at the same path.
  r.LoadedPath = (fs::path(*cloneFolder_) / (newName + ".dll")).string();
  if (pdbPath) r.LoadedPdbPath = (fs::path(*cloneFolder_) / (newName + ".pdb")).string();
  // For example, Foo with suffix ab12cd34.x9z becomes Foo__ab12cd34.x9z with its version kept. The
  // new full name must be read after this call, since the culture and key are dropped here.
  md.SetIdentity(newName, md.Identity().Version);
  renames.ProcessAssembly(md);
  const std::string newFullName = md.Identity().FullName();
  // Written beside and renamed over, so a runtime still mapping the older clone keeps its pages.
  const std::string staging = r.LoadedPath + ".tmp";
  md.WriteFile(staging);
  std::error_code ec;
  // The staging file lies in the same folder, so the rename stays within one file system and
  // replaces the target in one step.
  fs::rename(staging, r.LoadedPath, ec);
  if (ec) {
    removeQuietly(staging);
    throw IOException("Could not write '" + r.LoadedPath + "': " + ec.message());
  }
  removeQuietly(working);
  removeQuietly(fs::path(working).replace_extension("pdb").string());
  // Recorded last, so a failed write never leaves the map pointing at a clone that was not
  // produced.
  renames.Record(r.FullName, newFullName);
  return r;
}

// ---- ReloadPatternHelper ----

std::string ReloadPatternHelper::GetRawFromPath(std::string_view path) {
  const auto back = path.find('\\');
  const auto slash = path.find('/');
  std::size_t from;
  if (back == std::string_view::npos && slash == std::string_view::npos) throw ArgumentOutOfRangeException("path");
  // The later of the two separators wins, and it stays in the result: /mods/Foo.dll gives /Foo.
  if (back == std::string_view::npos) from = slash;
  else if (slash == std::string_view::npos) from = back;
  else from = std::max(back, slash);
  std::string raw(path.substr(from));
  if (raw.ends_with(".dll")) raw.resize(raw.size() - 4);
  return raw;
}

std::string ReloadPatternHelper::GetRawFromName(std::string_view fullName) {
  const auto bracket = fullName.rfind(']');
  const std::size_t from = bracket == std::string_view::npos ? 0 : bracket;
  const auto comma = fullName.find(',', from);
  if (comma == std::string_view::npos) throw ArgumentOutOfRangeException("fullName");
  return std::string(fullName.substr(0, comma));
}

bool ReloadPatternHelper::ShouldReloadRawName(const std::string& raw) const {
  bool verdict = DefaultReload;
  for (const auto& [pattern, reload] : Patterns) {
    // There is no early exit: the last matching pattern decides, so later entries override earlier
    // ones. The expression may match any part of the name unless it is anchored.
    if (std::regex_search(raw, pattern)) verdict = reload;
  }
  return verdict;
}

void ReloadPatternHelper::ResolveAsmNamePath(const std::string& raw, std::optional<std::string>& path,
                                             std::optional<std::string>& pdbPath) const {
  // Both outputs are cleared first, so a caller sees no value when nothing is found.
  path.reset();
  pdbPath.reset();
  for (const auto& [directory, search] : SearchDirectories) {
    if (!search) continue;
    const std::string candidate = directory + "/" + raw + ".dll";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      path = candidate;
      // The first enabled directory with the file wins. The pdb path is derived from it without
      // checking that such a file exists.
      pdbPath = fs::path(candidate).replace_extension("pdb").string();
      return;
    }
  }
}

}  // namespace Halyard::Relay::Server::Mods::Runtime
