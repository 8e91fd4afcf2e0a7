// The layout of one rendered log line, parsed once: "{Timestamp:HH:mm:ss}" (date parts yyyy MM dd HH
// mm ss fff and the offset zzz), "{Level:u3}" (also w3 for lower case; no format: the full name),
// "{Message:lj}" (or l, j, none), "{NewLine}", "{Exception}" (its text and a line end, or nothing),
// and any event property by name. Text outside placeholders is copied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/core/logging/log_event.hpp"

namespace Halyard::Core {

class LogOutputTemplate {
 public:
  explicit LogOutputTemplate(std::string_view text);

  void render(std::string& out, const LogEvent& event) const;
  std::string render(const LogEvent& event) const {
    std::string out;
    render(out, event);
    return out;
  }

 private:
  enum class Part : unsigned char { Text, Timestamp, Level, Message, NewLine, Exception, Property };
  struct Token {
    Part part;
    std::string text;    // literal text, property name or raw placeholder
    std::string format;
  };
  std::vector<Token> tokens_;
};

}  // namespace Halyard::Core
