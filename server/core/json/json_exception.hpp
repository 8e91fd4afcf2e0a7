// The error of malformed JSON text: bad syntax, a comment, a trailing comma, invalid UTF-8 or nesting
// beyond the reader's limit. It is a format error so that callers which only care that input was
// unreadable can catch one kind; it carries where the reader stopped.
#pragma once

#include <cstddef>
#include <string>

#include "native/errors.hpp"

namespace Halyard::Core {

class JsonException : public FormatException {
 public:
  // `line` and `column` count from 1; `offset` is the byte offset into the input.
  JsonException(const std::string& message, std::size_t line, std::size_t column, std::size_t offset)
      : FormatException(message), line_(line), column_(column), offset_(offset) {}

  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t line_;
  std::size_t column_;
  std::size_t offset_;
};

}  // namespace Halyard::Core
