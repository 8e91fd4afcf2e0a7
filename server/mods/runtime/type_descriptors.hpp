// Runtime-neutral descriptions of what the hosted runtime holds: assemblies by full name, types by
// assembly, namespace, name and generic arguments, method signatures. Each prints, compares and hashes
// the way the runtime proxy's tables expect; `Translated` pairs a description with its renamed form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Relay::Server::Mods::Runtime {

// Our string hash; 0 for an absent string.
std::uint32_t StringHash(const std::optional<std::string>& s) noexcept;

struct AssemblyDesc {
  std::optional<std::string> FullName;

  bool operator==(const AssemblyDesc&) const = default;
  std::uint32_t GetHashCode() const noexcept { return StringHash(FullName); }
  std::string ToString() const { return FullName.value_or(""); }
};

struct TypeDesc {
  static constexpr std::int32_t kNamed = 1;
  static constexpr std::int32_t kPointer = 2;
  static constexpr std::int32_t kArray = 3;

  AssemblyDesc Assembly;
  std::int32_t Kind = kNamed;
  std::optional<std::string> Namespace;
  std::optional<std::string> Name;
  bool IsValueType = false;
  // Generic arguments of a named type; the one element of a pointer or array.
  std::optional<std::vector<TypeDesc>> GenericArguments;

  static TypeDesc Named(std::string assembly, std::optional<std::string> ns, std::string name, bool isValueType = false) {
    return TypeDesc{AssemblyDesc{std::move(assembly)}, kNamed, std::move(ns), std::move(name), isValueType, std::nullopt};
  }

  // Same assembly, namespace, name and value-type flag (what argument lists compare).
  bool SameShape(const TypeDesc& other) const {
    return Assembly == other.Assembly && Namespace == other.Namespace && Name == other.Name &&
           IsValueType == other.IsValueType;
  }
  bool operator==(const TypeDesc& other) const;
  std::uint32_t GetHashCode() const noexcept;
  // Argument-out-of-range error for an unknown kind.
  std::string ToString() const;
};

enum class ParamModDesc : std::int32_t { None = 0, In = 1, Out = 2, Ref = 3 };

struct ParamDesc {
  ParamModDesc Modifier = ParamModDesc::None;
  TypeDesc Type;

  // No assembly, namespace or name, and not a value type: "no result".
  bool IsVoid() const noexcept {
    return !Type.Assembly.FullName && !Type.Namespace && !Type.Name && !Type.IsValueType;
  }
  bool operator==(const ParamDesc& other) const { return Modifier == other.Modifier && Type.SameShape(other.Type); }
  std::uint32_t GetHashCode() const noexcept;
  std::string ToString() const;
};

struct DelegateTypeDesc {
  ParamDesc ReturnType;
  bool IsStatic = false;
  std::vector<ParamDesc> Parameters;
  std::vector<TypeDesc> GenericArguments;

  bool operator==(const DelegateTypeDesc&) const = default;
  std::uint32_t GetHashCode() const noexcept;
  std::string ToString() const;
};

template <typename T>
struct Translated {
  T Given;
  T Mapped;

  bool operator==(const Translated&) const = default;
  std::string ToString() const { return Mapped.ToString(); }
};

}  // namespace Halyard::Relay::Server::Mods::Runtime
