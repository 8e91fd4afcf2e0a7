// How the sync systems print entities, players and network ids in their log lines: "RawEntity[<id>]",
// "PlayerId[<id>]" and "NetworkId[PlayerId[<creator>], <counter>]". None takes format options (a
// width, fill or the like).
#pragma once

#include <cstdint>

#include <fmt/format.h>

namespace Hly::ECS::Systems {

struct RawEntityText {
  std::uint64_t Handle;
};
struct PlayerIdText {
  std::uint16_t Id;
};
struct NetworkIdText {
  std::uint32_t Id;        // the creator's counter
  std::uint16_t Creator;   // the creating player
};

}  // namespace Hly::ECS::Systems

namespace Hly::ECS::Systems::Detail {
// Ids print only as "<Kind>[<id>]"; any format option is an error.
struct IdFormatter {
  const char* refusal;
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error(refusal);
    return it;
  }
};
}  // namespace Hly::ECS::Systems::Detail

template <>
struct fmt::formatter<Hly::ECS::Systems::RawEntityText> : Hly::ECS::Systems::Detail::IdFormatter {
  constexpr formatter() : IdFormatter{"invalid format for RawEntity"} {}
  template <class Context>
  auto format(const Hly::ECS::Systems::RawEntityText& e, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "RawEntity[{}]", static_cast<std::uint32_t>(e.Handle));
  }
};

template <>
struct fmt::formatter<Hly::ECS::Systems::PlayerIdText> : Hly::ECS::Systems::Detail::IdFormatter {
  constexpr formatter() : IdFormatter{"invalid format for PlayerId"} {}
  template <class Context>
  auto format(const Hly::ECS::Systems::PlayerIdText& p, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "PlayerId[{}]", p.Id);
  }
};

template <>
struct fmt::formatter<Hly::ECS::Systems::NetworkIdText> : Hly::ECS::Systems::Detail::IdFormatter {
  constexpr formatter() : IdFormatter{"invalid format for NetworkId"} {}
  template <class Context>
  auto format(const Hly::ECS::Systems::NetworkIdText& n, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "NetworkId[PlayerId[{}], {}]", n.Creator, n.Id);
  }
};
