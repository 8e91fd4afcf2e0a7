#include "server/app/program.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Sanitizer builds only: the hosted .NET runtime is never unloaded (it cannot be), so what its own
// libraries hold at exit is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libhostfxr.so\nleak:libhostpolicy.so\nleak:libcoreclr.so\nleak:libclrjit.so\n"
         "leak:libSystem.Native.so\n";
}
#endif
#endif

int main(int argc, char** argv) { return Halyard::Relay::Program::Main(argc, argv); }
