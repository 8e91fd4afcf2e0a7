// The declaration of typeOpsOf<T>() without the job and system templates its definition brings in:
// generated component headers name their explicit instantiations with it (extern template), so a
// registration or a test that includes type_ops_of.hpp calls the one instantiation instead of
// compiling its own.
#pragma once

namespace Halyard::Relay {

struct TypeOps;

template <class T>
const TypeOps& typeOpsOf();

}  // namespace Halyard::Relay
