// Typed access to the game image: functions, globals, object fields and virtual calls, all through
// g_GameBase + an offset and the game's calling convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "client/engine/game/GameModule.h"
#include "hly/platform.h"

namespace Keel::Game {

template <typename Sig>
class GameFn;

template <typename R, typename... A>
class GameFn<R(A...)> {
 public:
  using Pointer = R(GAME_CALL*)(A...);
  constexpr explicit GameFn(std::uint64_t offset) : offset_(offset) {}
  Pointer get() const { return reinterpret_cast<Pointer>(Core::g_GameBase + offset_); }
  R operator()(A... args) const { return get()(args...); }
  constexpr std::uint64_t offset() const { return offset_; }

 private:
  std::uint64_t offset_;
};

template <typename T>
class GameGlobal {
 public:
  constexpr explicit GameGlobal(std::uint64_t offset) : offset_(offset) {}
  T* get() const { return reinterpret_cast<T*>(Core::g_GameBase + offset_); }
  T& operator*() const { return *get(); }
  T* operator->() const { return get(); }

 private:
  std::uint64_t offset_;
};

// A field at a fixed offset of an engine object; read and written by copy (no aliasing assumptions).
template <typename T>
struct Field {
  static_assert(std::is_trivially_copyable_v<T>);
  std::size_t offset;
  T Read(const void* object) const {
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof(T));
    return value;
  }
  void Write(void* object, const T& value) const {
    std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof(T));
  }
};

// Engine virtual call; `this` first. Member functions return user-defined types through a hidden
// buffer after `this`, so those go through VCallRet.
template <typename R, typename... A>
  requires(!std::is_class_v<R> && !std::is_union_v<R>)
R VCall(void* object, std::size_t slot, A... args) {
  using Fn = R(GAME_CALL*)(void*, A...);
  auto* table = *static_cast<Fn**>(object);
  return table[slot](object, args...);
}

template <typename R, typename... A>
R* VCallRet(void* object, std::size_t slot, R* out, A... args) {
  using Fn = R*(GAME_CALL*)(void*, R*, A...);
  auto* table = *static_cast<Fn**>(object);
  return table[slot](object, out, args...);
}

}  // namespace Keel::Game
