// Keys as UE4SS names them (virtual-key codes).
#pragma once

#include <cstdint>

namespace RC::Input {

// Gives keys and modifiers their one-byte codes and derives the modifier array's length from the
// latter.
enum Key : std::uint8_t {
  BACKSPACE = 0x08, TAB = 0x09, RETURN = 0x0D, PAUSE = 0x13, CAPS_LOCK = 0x14, ESCAPE = 0x1B, SPACE = 0x20,
  PAGE_UP = 0x21, PAGE_DOWN = 0x22, END = 0x23, HOME = 0x24, LEFT_ARROW = 0x25, UP_ARROW = 0x26,
  RIGHT_ARROW = 0x27, DOWN_ARROW = 0x28, INS = 0x2D, DEL = 0x2E,
  // Names without a number count up from the one before: NINE is 0x39, and a name inserted mid-run
  // shifts the rest.
  ZERO = 0x30, ONE, TWO, THREE, FOUR, FIVE, SIX, SEVEN, EIGHT, NINE,
  A = 0x41, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  NUM_ZERO = 0x60, NUM_ONE, NUM_TWO, NUM_THREE, NUM_FOUR, NUM_FIVE, NUM_SIX, NUM_SEVEN, NUM_EIGHT, NUM_NINE,
  F1 = 0x70, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  OEM_THREE = 0xC0,
};

// MODIFIER_KEYS_MAX must stay last: it is ALT + 1, 0x13, making the array 19 entries long.
enum ModifierKey : std::uint8_t { MOD_KEY_START_OF_ENUM = 0x0, SHIFT = 0x10, CONTROL = 0x11, ALT = 0x12, MODIFIER_KEYS_MAX };
static constexpr std::uint8_t max_modifier_keys = MODIFIER_KEYS_MAX;

}  // namespace RC::Input
