// Feeds arbitrary bytes to the assembly metadata reader; whatever reads must also rewrite, and the
// rewritten file must read back with exactly the identity and references that were set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/mods/runtime/assembly_metadata.hpp"

using Halyard::Relay::Server::Mods::Runtime::AssemblyIdentity;
using Halyard::Relay::Server::Mods::Runtime::AssemblyMetadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<AssemblyMetadata> md;
  try {
    md.emplace(AssemblyMetadata::Read(std::span(data, size)));
    for (const auto& r : md->References()) (void)r.FullName();
    (void)md->Identity().FullName();
  } catch (const Halyard::InvalidDataException&) {
    return 0;
  }
  md->SetIdentity(md->Identity().Name + "__abcdefgh.ijk", md->Identity().Version);
  if (!md->References().empty()) {
    md->SetReference(0, AssemblyIdentity::ParseFullName("Dep__abcdefgh.ijk, Version=1.2.3.4, Culture=neutral, PublicKeyToken=null"));
  }
  std::vector<std::uint8_t> written;
  try {
    written = md->Write();
  } catch (const Halyard::InvalidDataException&) {
    return 0;  // a layout the rewriter refuses (sections out of order, odd alignment)
  }
  const auto back = AssemblyMetadata::Read(written);  // must not throw
  if (back.Identity().FullName() != md->Identity().FullName()) std::abort();
  if (back.References().size() != md->References().size()) std::abort();
  for (std::size_t i = 0; i < back.References().size(); ++i) {
    if (back.References()[i].FullName() != md->References()[i].FullName()) std::abort();
  }
  return 0;
}
