// `main` as the game's loader maps it on Windows: a PE library whose listed exports resolve by
// name, and which unloads whole on its last FreeLibrary, so that a new build can be mapped in its
// place (nothing in it pins the module or leaves a thread behind at load).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/beside_program.hpp"

namespace {

std::vector<std::string> ListedExports() {
  std::ifstream in(hly::test::besideProgram(HLY_MAIN_EXPORTS));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

TEST(MainDll, EveryListedExportResolvesAndTheLibraryUnloadsWholeBetweenLoads) {
  const std::vector<std::string> names = ListedExports();
  ASSERT_FALSE(names.empty());
  const std::wstring path = hly::test::besideProgram(HLY_MAIN_DLL).wstring();
  for (int load = 0; load < 2; ++load) {
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << "load " << load << ": error " << GetLastError();
    for (const std::string& name : names) EXPECT_NE(GetProcAddress(module, name.c_str()), nullptr) << name;
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "load " << load << ": still mapped";
  }
}

}  // namespace
