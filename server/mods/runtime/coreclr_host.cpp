/*
 * Starts the .NET runtime inside this process and hands out native pointers to managed methods.
 * Starting means finding a .NET root, picking the highest hostfxr version below it, loading that
 * library and asking it for the delegate that loads assemblies. The delegate is kept in one
 * process-wide pointer, so the first host to succeed does the work and later ones reuse its
 * runtime, whatever paths they were given. GetMethodPointer depends on that pointer and turns a
 * type description and method name into the strings the delegate expects. Failures are raised as
 * exceptions that carry the path or result code.
 */
#include "server/mods/runtime/coreclr_host.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "native/errors.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

namespace fs = std::filesystem;

namespace {

// The hosting library's C interface, as far as it is used here.
using HostFxrHandle = void*;
using InitializeForRuntimeConfigFn = std::int32_t (*)(const char* runtimeConfigPath, const void* parameters,
                                                      HostFxrHandle* handle);
using GetRuntimeDelegateFn = std::int32_t (*)(HostFxrHandle handle, std::int32_t type, void** delegate);
using CloseFn = std::int32_t (*)(HostFxrHandle handle);
using LoadAssemblyAndGetFunctionPointerFn = std::int32_t (*)(const char* assemblyPath, const char* typeName,
                                                             const char* methodName, const char* delegateTypeName,
                                                             void* reserved, void** delegate);
// Passed to hostfxr_get_runtime_delegate to select which delegate it returns; it has to agree with
// the function pointer type that the result is cast to.
constexpr std::int32_t kLoadAssemblyAndGetFunctionPointer = 5;
// Stands for the delegate type name when the method is marked callable from native code.
const char* const kUnmanagedCallersOnly = reinterpret_cast<const char*>(static_cast<std::intptr_t>(-1));

// Process-wide: set once the runtime has started; never reset.
LoadAssemblyAndGetFunctionPointerFn gEntryPoint = nullptr;

// Uses the error_code overload, so a path that cannot be examined counts as no directory instead
// of throwing.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}
bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The count is kept beside the parts because 10.0 and 10.0.0 have equal parts but do not rank
// equally.
struct FxrVersion {
  std::array<long long, 4> parts{};
  int count = 0;
};

// Two to four non-negative decimal components; anything else is 0.0.
FxrVersion parseFxrVersion(const std::string& name) {
  FxrVersion v;
  std::size_t pos = 0;
  while (true) {
    const auto dot = name.find('.', pos);
    const std::string part = name.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // Nine digits at most keep stoll within range, so it cannot throw. The count test rejects a
    // fifth component before it could be written past the array. A name such as 10.0.0-rc.1 fails
    // on "0-rc" and ranks as 0.0.
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos || v.count == 4) {
      return FxrVersion{{0, 0, 0, 0}, 2};
    }
    v.parts[static_cast<std::size_t>(v.count++)] = std::stoll(part);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (v.count < 2) return FxrVersion{{0, 0, 0, 0}, 2};
  return v;
}

// Compares numerically from left to right, so 10.0.1 ranks above 9.0.11, which a text comparison
// would reverse.
int compare(const FxrVersion& a, const FxrVersion& b) {
  for (std::size_t i = 0; i < 4; ++i) {
    const bool ha = static_cast<int>(i) < a.count, hb = static_cast<int>(i) < b.count;
    // When all shared components are equal, the version with more of them is higher: 10.0.0 ranks
    // above 10.0.
    if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
    if (a.parts[i] != b.parts[i]) return a.parts[i] < b.parts[i] ? -1 : 1;
  }
  return 0;
}

std::string hex32(std::int32_t code) {
  char buffer[16];
  // The cast shows a negative result as its 32-bit pattern, so -1 prints as FFFFFFFF. Eight digits
  // and the terminator fit the buffer.
  std::snprintf(buffer, sizeof buffer, "%X", static_cast<std::uint32_t>(code));
  return buffer;
}

// Looks up an export and casts it to Fn unchecked, so the type given must match the library's C
// signature. A missing export raises an exception that names it and the library.
template <typename Fn>
Fn requireExport(void* library, const char* name, const std::string& path) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) throw Exception("The hostfxr library at '" + path + "' has no export " + name + ".");
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

// Plain text joining: unlike the filesystem path operator, an absolute right side does not replace
// the left one.
std::string JoinPath(const std::string& left, const std::string& right) {
  if (left.empty()) return right;
  if (left.back() == '/') return left + right;
  return left + "/" + right;
}

std::string CoreClrTypeData::CoreClrFullName() const {
  // The simple name: the assembly name up to its first unescaped comma, unescaped and trimmed.
  std::string simple;
  for (std::size_t i = 0; i < AssemblyName.size(); ++i) {
    const char c = AssemblyName[i];
    // A backslash makes the next character literal, so an escaped comma does not end the name. A
    // backslash at the very end is kept as it is.
    if (c == '\\' && i + 1 < AssemblyName.size()) {
      simple.push_back(AssemblyName[++i]);
    } else if (c == ',') {
      break;
    } else {
      simple.push_back(c);
    }
  }
  const auto b = simple.find_first_not_of(' ');
  const auto e = simple.find_last_not_of(' ');
  simple = b == std::string::npos ? std::string() : simple.substr(b, e - b + 1);
  return Namespace.value_or("") + "." + Name.value_or("") + ", " + simple;
}

std::vector<std::string> CoreClrHostPaths::DefaultCandidateRoots(const std::string& home) {
  // The order is the order of preference. Without a home directory the last entry is relative and
  // so depends on the working directory.
  return {"/usr/lib/dotnet", "/usr/lib64/dotnet", "/usr/share/dotnet", home.empty() ? ".dotnet" : JoinPath(home, ".dotnet")};
}

CoreClrHostPaths CoreClrHostPaths::ForThisProcess() {
  CoreClrHostPaths paths;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The base directory is that of the executable, found through its /proc link, and the working
  // directory only when the link cannot be read. This is where runtimeconfig.json is looked for.
  paths.BaseDirectory = ec ? fs::current_path().string() + "/" : exe.parent_path().string() + "/";
  std::string home;
  // An empty HOME counts as unset and leads to the user's password entry.
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // A home that is not an existing directory is dropped, which selects the relative .dotnet root.
  if (!home.empty() && !isDirectory(home)) home.clear();
  paths.CandidateRoots = DefaultCandidateRoots(home);
  return paths;
}

CoreClrHost::CoreClrHost(Halyard::Core::Logger logger, CoreClrHostPaths paths)
    : logger_(std::move(logger)), paths_(std::move(paths)) {
  // The paths and logger must be set before this call, which uses both. A host that cannot start
  // the runtime is never constructed, because the exception leaves the constructor.
  InitializeRuntime();
}

bool CoreClrHost::IsRuntimeStarted() noexcept { return gEntryPoint != nullptr; }

std::string CoreClrHost::GetDotnetRoot() const {
  // An explicit root wins over the candidates and is returned without a check; GetHostFxrPath then
  // reports it if host/fxr is absent.
  if (const char* env = std::getenv("DOTNET_ROOT"); env && *env) {
    logger_.debug("Using .NET root from DOTNET_ROOT: {Root}", env);
    return env;
  }
  const auto candidates = EnumerateCandidateRoots();
  for (const auto& root : candidates) {
    // A candidate counts only when it has host/fxr, so a directory that merely exists does not
    // hide a later, usable one.
    if (isDirectory(JoinPath(JoinPath(root, "host"), "fxr"))) {
      logger_.debug("Found .NET root at {Root}", root);
      return root;
    }
  }
  std::string looked;
  for (const auto& root : candidates) looked += (looked.empty() ? "" : ", ") + root;
  throw DirectoryNotFoundException(
      "Cannot locate a .NET installation containing host/fxr, which is required to run server-side mods. Looked in: " +
      looked + ". Install the .NET 10 runtime, or set DOTNET_ROOT to the directory that contains it.");
}

std::string CoreClrHost::GetHostFxrPath() const {
  const std::string root = GetDotnetRoot();
  const std::string fxrDir = JoinPath(JoinPath(root, "host"), "fxr");
  if (!isDirectory(fxrDir)) {
    throw DirectoryNotFoundException("No hostfxr directory at: " + fxrDir + ". The .NET installation at '" + root +
                                         "' is incomplete; install the .NET 10 runtime, or point DOTNET_ROOT at a "
                                         "complete installation.",
                                     fxrDir);
  }
  std::optional<std::string> best;
  FxrVersion bestVersion;
  std::error_code ec;
  // The error_code forms keep a read error from throwing; the loop ends and the best version seen
  // so far is used.
  for (fs::directory_iterator it(fxrDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_directory(typeEc)) continue;
    const FxrVersion v = parseFxrVersion(it->path().filename().string());
    // The first directory is taken whatever its name, so one that parses as 0.0 can still be
    // chosen when nothing better exists. On a tie the earlier one stays.
    if (!best || compare(v, bestVersion) > 0) {
      best = it->path().string();
      bestVersion = v;
    }
  }
  if (!best) throw DirectoryNotFoundException("No hostfxr version directories found.", fxrDir);
  const std::string library = JoinPath(*best, "libhostfxr.so");
  std::error_code existsEc;
  if (!fs::exists(library, existsEc)) {
    throw FileNotFoundException("libhostfxr.so not found at expected location: " + library, library);
  }
  return library;
}

void CoreClrHost::InitializeRuntime() {
  // A second initialization in the same process would not return 0 and would be taken for a
  // failure, so a started runtime is reused.
  if (gEntryPoint) return;
  const std::string hostfxrPath = GetHostFxrPath();
  const std::string configPath = JoinPath(paths_.BaseDirectory, "runtimeconfig.json");
  // The message names the path: it is all the operator's log shows of the error.
  if (!isFile(hostfxrPath)) throw FileNotFoundException("hostfxr not found: " + hostfxrPath, hostfxrPath);
  if (!isFile(configPath)) throw FileNotFoundException("Runtime config not found: " + configPath, configPath);

  // Stays loaded for the life of the process: the runtime lives in it.
  void* library = ::dlopen(hostfxrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    throw Exception("Could not load hostfxr from '" + hostfxrPath + "': " + (why ? why : "unknown error"));
  }
  // All three exports are resolved before the first call, so a library lacking one of them fails
  // before any runtime setup begins.
  const auto initialize =
      requireExport<InitializeForRuntimeConfigFn>(library, "hostfxr_initialize_for_runtime_config", hostfxrPath);
  const auto getDelegate = requireExport<GetRuntimeDelegateFn>(library, "hostfxr_get_runtime_delegate", hostfxrPath);
  const auto close = requireExport<CloseFn>(library, "hostfxr_close", hostfxrPath);

  HostFxrHandle handle = nullptr;
  // Held in a named variable so that the character pointer stays valid during the call.
  const std::string nativeConfig = MarshalString(configPath);
  const std::int32_t initResult = initialize(nativeConfig.c_str(), nullptr, &handle);
  // Only 0 counts: the library's other "success" codes mean a runtime was already there.
  if (initResult != 0 || !handle) {
    throw Exception("Failed to initialize CoreCLR. Error code: " + std::to_string(initResult));
  }
  void* entry = nullptr;
  const std::int32_t delegateResult = getDelegate(handle, kLoadAssemblyAndGetFunctionPointer, &entry);
  // Closed before the results are checked, so the handle is released on failure too. Closing it
  // does not stop the runtime or invalidate the delegate.
  close(handle);
  if (delegateResult != 0 || !entry) {
    throw Exception("Failed to get load_assembly delegate. Error code: " + std::to_string(delegateResult));
  }
  // Set only after every step has succeeded, so a failed start leaves IsRuntimeStarted false and a
  // later host can try again.
  gEntryPoint = reinterpret_cast<LoadAssemblyAndGetFunctionPointerFn>(entry);
}

void* CoreClrHost::GetMethodPointer(const std::string& methodName, const CoreClrTypeData& type) const {
  if (!gEntryPoint) throw InvalidOperationException("You must call InitializeRuntime first.");
  std::string name;
  for (std::size_t pos = 0;;) {
    // Each "Managed" becomes "Unmanaged", so LoadManagedMod is requested as LoadUnmanagedMod. The
    // search is case-sensitive, so a name that already says "Unmanaged" is left alone.
    const auto found = methodName.find("Managed", pos);
    if (found == std::string::npos) {
      name += methodName.substr(pos);
      break;
    }
    name += methodName.substr(pos, found - pos) + "Unmanaged";
    // Skips the seven characters of "Managed" in the input; the text put in its place goes to the
    // output and is not searched again.
    pos = found + 7;
  }
  const std::string typeName = type.CoreClrFullName();
  logger_.debug("Loading method from assembly {Assembly}", type.AssemblyPath);
  logger_.debug("Type string is {TypeName}", typeName);
  logger_.debug("Method name is {MethodName}", name);
  const std::string nativePath = MarshalString(type.AssemblyPath);
  const std::string nativeType = MarshalString(typeName);
  const std::string nativeMethod = MarshalString(name);
  void* pointer = nullptr;
  // The marker in place of a delegate type name means the target method must carry the
  // UnmanagedCallersOnly attribute. The returned pointer is then called directly with a native
  // signature, which the caller has to match.
  const std::int32_t result = gEntryPoint(nativePath.c_str(), nativeType.c_str(), nativeMethod.c_str(),
                                          kUnmanagedCallersOnly, nullptr, &pointer);
  // A null pointer is treated as a failure even when the result code is 0, so callers never
  // receive null.
  if (result != 0 || !pointer) {
    throw Exception("Failed to get function pointer for " + type.Name.value_or("") + "." + name +
                    ". Error code: 0x" + hex32(result));
  }
  return pointer;
}

}  // namespace Halyard::Relay::Server::Mods::Runtime
