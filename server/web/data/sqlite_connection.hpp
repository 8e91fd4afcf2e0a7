// The web database connection: SQLite through prepared statements whose values are bound by
// parameter name only ("@UserId"); statement text is always fixed. A connection is created closed
// and opened on first use; a locked database is waited for up to its busy time-out (10 s unless the
// connection string sets another) before a statement fails.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace Halyard::Web::Data {

// A failed SQLite call: the library's message and its result code.
class SqliteException : public Exception {
 public:
  SqliteException(const std::string& message, int code) : Exception(message), code_(code) {}
  int Code() const noexcept { return code_; }

 private:
  int code_;
};

// "Data Source=<file>;Foreign Keys=True", and the SQLite keywords an operator may set: "Mode"
// (ReadWriteCreate, ReadWrite, ReadOnly, Memory), "Cache" (Default, Private, Shared) and "Default
// Timeout" (also "Command Timeout": seconds a statement waits for a busy database). Keywords and
// values compare without regard to case and blanks around them; any other keyword or a value out of
// its list raises ArgumentException naming it.
struct ConnectionSettings {
  enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly, Memory };
  enum class CacheMode { Default, Private, Shared };

  std::string DataSource;
  std::optional<bool> ForeignKeys;
  OpenMode Mode = OpenMode::ReadWriteCreate;
  CacheMode Cache = CacheMode::Default;
  std::chrono::milliseconds BusyTimeout{10'000};

  static ConnectionSettings Parse(std::string_view connectionString);
};

using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct SqlParameter {
  std::string_view Name;  // with its '@'
  SqlValue Value;
};

// Parameter helpers: a none binds as NULL.
SqlParameter Param(std::string_view name, std::string_view text);
SqlParameter Param(std::string_view name, const std::optional<std::string>& text);
SqlParameter Param(std::string_view name, std::int64_t value);
SqlParameter Param(std::string_view name, bool value);
SqlParameter Param(std::string_view name, const std::optional<std::int64_t>& value);
SqlParameter NullParam(std::string_view name);

class SqliteRow {
 public:
  explicit SqliteRow(sqlite3_stmt* statement) : statement_(statement) {}
  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  // The column whose name equals `name` without regard to case and underscores; -1 when none.
  int Find(std::string_view name) const;
  bool IsNull(int column) const;
  std::int64_t GetInt64(int column) const;
  bool GetBoolean(int column) const { return GetInt64(column) != 0; }
  std::string GetText(int column) const;
  std::optional<std::string> GetOptionalText(int column) const;

 private:
  sqlite3_stmt* statement_;
};

class SqliteConnection {
 public:
  explicit SqliteConnection(ConnectionSettings settings) : settings_(std::move(settings)) {}
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  void Open();
  bool IsOpen() const noexcept { return db_ != nullptr; }
  void Close() noexcept;
  const ConnectionSettings& Settings() const noexcept { return settings_; }

  // One statement; returns the number of rows it changed.
  std::int64_t Execute(std::string_view sql, std::initializer_list<SqlParameter> parameters = {});
  std::int64_t Execute(std::string_view sql, const std::vector<SqlParameter>& parameters);
  // One statement; calls `onRow` for every row.
  void Query(std::string_view sql, std::initializer_list<SqlParameter> parameters,
             const std::function<void(const SqliteRow&)>& onRow);
  void Query(std::string_view sql, const std::vector<SqlParameter>& parameters,
             const std::function<void(const SqliteRow&)>& onRow);
  // The first column of the first row, or none.
  std::optional<std::int64_t> QueryInt64(std::string_view sql, std::initializer_list<SqlParameter> parameters = {});
  std::optional<std::string> QueryText(std::string_view sql, std::initializer_list<SqlParameter> parameters = {});
  // Every statement of a script, in order (migrations); no parameters.
  void ExecuteScript(std::string_view script);

  sqlite3* Handle() const noexcept { return db_; }

 private:
  template <typename Params>
  void run(std::string_view sql, const Params& parameters, const std::function<void(const SqliteRow&)>* onRow,
           std::int64_t* changes);
  [[noreturn]] void fail(int code, std::string_view what) const;

  ConnectionSettings settings_;
  sqlite3* db_ = nullptr;
};

}  // namespace Halyard::Web::Data
