/*
 * Turns type and signature descriptions into hash codes and display text. Both work recursively: a
 * delegate asks its return type, parameters and generic arguments, and a parameter asks its type,
 * which asks its own generic arguments in turn. Hashing folds the parts in a fixed order with
 * wrapping unsigned arithmetic, so order counts, while printing throws on a kind or modifier
 * outside the known values.
 */
#include "server/mods/runtime/type_descriptors.hpp"

#include <functional>

#include "native/errors.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

std::uint32_t StringHash(const std::optional<std::string>& s) noexcept {
  if (!s) return 0;
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(*s));
}

bool TypeDesc::operator==(const TypeDesc& other) const {
  if (Kind != other.Kind || !SameShape(other)) return false;
  // An absent argument list and an empty one are unequal here, although ToString prints both
  // alike.
  if (GenericArguments.has_value() != other.GenericArguments.has_value()) return false;
  if (!GenericArguments) return true;
  if (GenericArguments->size() != other.GenericArguments->size()) return false;
  for (std::size_t i = 0; i < GenericArguments->size(); ++i) {
    if (!(*GenericArguments)[i].SameShape((*other.GenericArguments)[i])) return false;
  }
  return true;
}

std::uint32_t TypeDesc::GetHashCode() const noexcept {
  std::uint32_t h = Assembly.GetHashCode();
  // Multiplication binds tighter than the exclusive or, so each step is (h * 397) ^ part.
  h = h * 397u ^ static_cast<std::uint32_t>(Kind);
  h = h * 397u ^ StringHash(Namespace);
  h = h * 397u ^ StringHash(Name);
  h = h * 397u ^ (IsValueType ? 1u : 0u);
  if (GenericArguments) {
    for (const auto& a : *GenericArguments) h = a.GetHashCode() ^ h * 397u;
  }
  return h;
}

std::string TypeDesc::ToString() const {
  // A pointer or array keeps its target as the first generic argument; without one there is
  // nothing to print, so this throws.
  auto element = [this]() -> const TypeDesc& {
    if (!GenericArguments || GenericArguments->empty()) throw IndexOutOfRangeException();
    return GenericArguments->front();
  };
  switch (Kind) {
    case kNamed: {
      std::string out;
      if (Namespace) out += *Namespace + ".";
      out += Name.value_or("");
      if (GenericArguments && !GenericArguments->empty()) {
        out += "<";
        for (std::size_t i = 0; i < GenericArguments->size(); ++i) {
          if (i) out += ", ";
          out += (*GenericArguments)[i].ToString();
        }
        out += ">";
      }
      return out;
    }
    // Suffixes build from the inside out: an array of pointers to System.Int32 prints as
    // "System.Int32*[]".
    case kPointer: return element().ToString() + "*";
    case kArray: return element().ToString() + "[]";
    default: throw ArgumentOutOfRangeException("Kind");
  }
}

std::uint32_t ParamDesc::GetHashCode() const noexcept {
  return Type.GetHashCode() * 397u ^ static_cast<std::uint32_t>(Modifier);
}

std::string ParamDesc::ToString() const {
  // Tested before the modifier, so a void result prints without "in", "out" or "ref".
  if (IsVoid()) return "void";
  switch (Modifier) {
    case ParamModDesc::None: return Type.ToString();
    case ParamModDesc::In: return "in " + Type.ToString();
    case ParamModDesc::Out: return "out " + Type.ToString();
    case ParamModDesc::Ref: return "ref " + Type.ToString();
  }
  // Reached only when Modifier holds a number outside the four enumerators.
  throw ArgumentOutOfRangeException("modDesc");
}

std::uint32_t DelegateTypeDesc::GetHashCode() const noexcept {
  std::uint32_t h = ReturnType.GetHashCode() * 397u ^ (IsStatic ? 1u : 0u);
  for (const auto& p : Parameters) h = h * 397u ^ p.GetHashCode();
  for (const auto& g : GenericArguments) h = h * 397u ^ g.GetHashCode();
  return h;
}

// A void result with one generic argument and one ref parameter prints as "void <System.Int32>(ref
// System.Int32)". IsStatic is not printed, so two unequal signatures can give the same text.
std::string DelegateTypeDesc::ToString() const {
  std::string out = ReturnType.ToString() + " ";
  if (!GenericArguments.empty()) {
    out += "<";
    for (std::size_t i = 0; i < GenericArguments.size(); ++i) {
      if (i) out += ", ";
      out += GenericArguments[i].ToString();
    }
    out += ">";
  }
  out += "(";
  for (std::size_t i = 0; i < Parameters.size(); ++i) {
    if (i) out += ", ";
    out += Parameters[i].ToString();
  }
  return out + ")";
}

}  // namespace Halyard::Relay::Server::Mods::Runtime
