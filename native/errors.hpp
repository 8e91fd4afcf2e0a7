// The error kinds the system reports. Shared by the server and the client libraries, because the
// native containers that both use raise them. Messages are the system's exact texts.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace Halyard {

// Base of every error the system raises on purpose; `what()` is the full message.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// State or registry misuse.
class InvalidOperationException : public Exception {
 public:
  using Exception::Exception;
};

class ObjectDisposedException : public InvalidOperationException {
 public:
  using InvalidOperationException::InvalidOperationException;
};

class OperationCanceledException : public Exception {
 public:
  explicit OperationCanceledException(const std::string& message = "The operation was canceled.")
      : Exception(message) {}
};

// Bad input. `message()` is the bare text, `paramName()` the offending parameter;
// `what()` joins them as "<message> (Parameter '<name>')" when a name is given.
class ArgumentException : public Exception {
 public:
  explicit ArgumentException(const std::string& message, std::string paramName = {})
      : Exception(compose(message, paramName)), message_(message), paramName_(std::move(paramName)) {}

  const std::string& message() const noexcept { return message_; }
  const std::string& paramName() const noexcept { return paramName_; }

 private:
  static std::string compose(const std::string& message, const std::string& paramName) {
    return paramName.empty() ? message : message + " (Parameter '" + paramName + "')";
  }
  std::string message_;
  std::string paramName_;
};

class ArgumentNullException : public ArgumentException {
 public:
  explicit ArgumentNullException(std::string paramName,
                                 const std::string& message = "Value cannot be null.")
      : ArgumentException(message, std::move(paramName)) {}
};

class ArgumentOutOfRangeException : public ArgumentException {
 public:
  explicit ArgumentOutOfRangeException(
      std::string paramName,
      const std::string& message = "Specified argument was out of the range of valid values.")
      : ArgumentException(message, std::move(paramName)) {}
};

class IndexOutOfRangeException : public Exception {
 public:
  explicit IndexOutOfRangeException(
      const std::string& message = "Index was outside the bounds of the array.")
      : Exception(message) {}
};

// Malformed wire or save data.
class InvalidDataException : public Exception {
 public:
  using Exception::Exception;
};

class NotSupportedException : public Exception {
 public:
  using Exception::Exception;
};

class KeyNotFoundException : public Exception {
 public:
  using Exception::Exception;
};

class FormatException : public Exception {
 public:
  using Exception::Exception;
};

class OverflowException : public Exception {
 public:
  using Exception::Exception;
};

class TimeoutException : public Exception {
 public:
  using Exception::Exception;
};

class IOException : public Exception {
 public:
  using Exception::Exception;
};

// A file or folder that should exist does not; `path()` names it (empty when unknown).
class FileNotFoundException : public IOException {
 public:
  explicit FileNotFoundException(const std::string& message, std::string path = {})
      : IOException(message), path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

class DirectoryNotFoundException : public IOException {
 public:
  explicit DirectoryNotFoundException(const std::string& message, std::string path = {})
      : IOException(message), path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace Halyard
