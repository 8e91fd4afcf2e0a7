// How the sync systems print entities and players in their log lines: "RawEntity[<id>]" and
// "PlayerId[<id>]". Neither takes a format specification.
#pragma once

#include <cstdint>

#include <fmt/format.h>

namespace Hly::ECS::Systems {

// A distinct type so that fmt picks the formatter below instead of printing a bare number.
struct RawEntityText {
  std::uint64_t Handle;
};
struct PlayerIdText {
  std::uint16_t Id;
};

}  // namespace Hly::ECS::Systems

template <>
struct fmt::formatter<Hly::ECS::Systems::RawEntityText> {
  // Must return the position of the closing brace, which fmt consumes itself. "{}" and "{:}" pass,
  // while "{:x}" throws.
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for RawEntity");
    return it;
  }
  template <class Context>
  auto format(const Hly::ECS::Systems::RawEntityText& e, Context& ctx) const -> decltype(ctx.out()) {
    // The cast keeps the low 32 bits of the handle: 0x0000000200000007 prints as RawEntity[7].
    return fmt::format_to(ctx.out(), "RawEntity[{}]", static_cast<std::uint32_t>(e.Handle));
  }
};

template <>
struct fmt::formatter<Hly::ECS::Systems::PlayerIdText> {
  // Same rule as for entities: whatever stands before the closing brace is rejected.
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for PlayerId");
    return it;
  }
  template <class Context>
  auto format(const Hly::ECS::Systems::PlayerIdText& p, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "PlayerId[{}]", p.Id);
  }
};
