// Helpers of the tests of the character, item, template, reference, cell, world, form and journal
// components: byte and JSON forms of a component, and hex text for readable expectations.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/game/components_ii.hpp"

namespace ComponentsIiTest {

using Bytes = std::vector<std::uint8_t>;

// "01 0A ff" -> {0x01, 0x0A, 0xFF}; spaces, commas and dashes are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char ch : text) {
    if (ch == ' ' || ch == ',' || ch == '-') continue;
    digits += ch;
    if (digits.size() == 2) {
      out.push_back(static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

inline Bytes bytesOf(const Halyard::Core::ByteWriter& w) { return {w.data(), w.data() + w.size()}; }

template <class C>
Bytes snapshotOf(const C& c) {
  Halyard::Core::ByteWriter w;
  c.Serialize(w);
  return bytesOf(w);
}

template <class C>
Bytes deltaOf(const C& c) {
  Halyard::Core::ByteWriter w;
  c.WriteDelta(w);
  return bytesOf(w);
}

template <class C>
std::string saveOf(const C& c) {
  Halyard::Core::JsonWriter w;
  c.WriteSave(w);
  return w.take();
}

template <class C>
void loadSave(C& c, std::string_view json) {
  const auto doc = Halyard::Core::JsonDocument::parse(json);
  c.ReadSave(doc.root());
}

}  // namespace ComponentsIiTest
