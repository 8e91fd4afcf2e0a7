// The sub-process executable the overlay names ("HalyardCefChild.exe"), for the runtime stand-in's
// real renderer processes: it loads HalyardCefChild from its own folder and calls RunWinMain with the
// five arguments of the bootstrap contract; RunWinMain's answer is the exit code. The sandbox root
// and its own Windows path come from the switches the runtime started it with.
#include <Windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "hly/standin/win32.h"
#include "hly/text.h"

namespace {

using RunWinMainFn = std::int32_t (*)(HINSTANCE, LPWSTR, std::int32_t, void*, const void*);

std::string SwitchValue(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = SwitchValue(argc, argv, "hly-sandbox");
  const std::u16string exe = hly::Utf8ToUtf16(SwitchValue(argc, argv, "hly-exe"));
  const std::size_t slash = exe.find_last_of(u'\\');
  if (root.empty() || slash == std::u16string::npos) {
    std::fprintf(stderr, "child launcher: started without its sandbox or path\n");
    return 2;
  }
  hly::standin::win32::SetSandboxRoot(root);
  const std::u16string library = exe.substr(0, slash + 1) + u"HalyardCefChild.dll";
  HMODULE module = LoadLibraryExW(reinterpret_cast<LPCWSTR>(library.c_str()), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    std::fprintf(stderr, "child launcher: HalyardCefChild.dll would not load\n");
    return 3;
  }
  auto run = reinterpret_cast<RunWinMainFn>(reinterpret_cast<void*>(GetProcAddress(module, "RunWinMain")));
  if (run == nullptr) return 4;
  std::u16string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? u" " : u"") + hly::Utf8ToUtf16(argv[i]);
  return run(GetModuleHandleW(nullptr), reinterpret_cast<LPWSTR>(commandLine.data()), 0, nullptr, nullptr);
}
