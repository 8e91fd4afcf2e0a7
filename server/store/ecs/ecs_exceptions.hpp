// Error kinds of the entity store beyond the shared ones in native/errors.hpp.
#pragma once

#include <string>

#include "native/errors.hpp"

namespace Halyard::Relay::Ecs {

// A handle or reference that names nothing (a dead entity, a missing component).
class NullReferenceException : public Exception {
 public:
  explicit NullReferenceException(
      const std::string& message = "Object reference not set to an instance of an object.")
      : Exception(message) {}
};

class NotImplementedException : public Exception {
 public:
  using Exception::Exception;
};

class InvalidCastException : public Exception {
 public:
  explicit InvalidCastException(const std::string& message = "Specified cast is not valid.")
      : Exception(message) {}
};

// The structural lock refuses an acquisition that could deadlock (read held, write asked).
class LockRecursionException : public Exception {
 public:
  using Exception::Exception;
};

// A structural change was attempted while a query loop iterates the store.
class StructuralChangeException : public InvalidOperationException {
 public:
  using InvalidOperationException::InvalidOperationException;
};

// `Set` named a component type the entity's archetype lacks.
class MissingComponentException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace Halyard::Relay::Ecs
