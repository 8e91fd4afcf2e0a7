/*
 * Turns a connection string into checked settings, opens a SQLite handle from them on first use
 * and runs statements with named parameters on it. Execute and Query both go through run, which
 * opens, prepares, binds, steps and finalizes in that order, while ExecuteScript has its own loop
 * for several statements without parameters. The shared state is the handle db_, where null means
 * closed. Bad settings and unknown parameter names raise ArgumentException, and failed SQLite
 * calls raise SqliteException with the result code.
 */
#include "server/web/data/sqlite_connection.hpp"

#include <sqlite3.h>

#include <charconv>

#include "server/core/host/configuration.hpp"
#include "server/web/http_message.hpp"

namespace Halyard::Web::Data {

namespace {

// Cuts only blanks and tabs, not line breaks. The result is a view into the caller's characters
// and lives no longer than they do.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Drops blanks and tabs inside the text too and lowers ASCII letters: "Data Source" becomes
// "datasource". The keywords compared in Parse must therefore be written in lower case without
// blanks.
std::string normaliseKeyword(std::string_view keyword) {
  std::string out;
  for (const char c : keyword) {
    if (c == ' ' || c == '\t') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// Walks both names at once, each index skipping its own underscores, so "user_guid" equals
// "UserGuid" without a changed copy of either.
bool sameColumn(std::string_view column, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  while (true) {
    while (i < column.size() && column[i] == '_') ++i;
    while (j < name.size() && name[j] == '_') ++j;
    // Underscores were skipped just before, so a trailing one does no harm: "id_" equals "ID".
    // Both names must run out together: "user" against "user_id" ends here with false.
    if (i == column.size() || j == name.size()) return i == column.size() && j == name.size();
    if (lower(column[i]) != lower(name[j])) return false;
    ++i;
    ++j;
  }
}

}  // namespace

ConnectionSettings ConnectionSettings::Parse(std::string_view connectionString) {
  ConnectionSettings settings;
  std::string_view rest = connectionString;
  // Each turn takes the part before the next ';'. "Data Source=a.db; Foreign Keys=True;" gives two
  // parts, and empty parts are passed over. A keyword given twice keeps its last value.
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const auto part = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (part.empty()) continue;
    // Only the first '=' splits, so the value may contain more of them.
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      throw ArgumentException("Format of the connection string is not valid starting at '" +
                                  std::string(part) + "'.",
                              "connectionString");
    }
    const auto keyword = normaliseKeyword(part.substr(0, eq));
    auto value = trim(part.substr(eq + 1));
    // The size test keeps a lone quote from counting as its own closing quote, which would make
    // size() - 2 wrap around. Trimming came first, so blanks inside the quotes survive.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Returns the position of the value in the list, which the callers cast straight to an enum.
    // Each list must keep the order of its enum's declaration: "read only" matches the third name,
    // giving 2 and so OpenMode::ReadOnly.
    const auto oneOf = [&](std::initializer_list<std::string_view> names) -> std::size_t {
      const auto given = normaliseKeyword(value);
      std::size_t i = 0;
      std::string list;
      for (const auto name : names) {
        if (given == normaliseKeyword(name)) return i;
        list += (list.empty() ? "'" : ", '") + std::string(name) + "'";
        ++i;
      }
      throw ArgumentException("The value '" + std::string(value) + "' of '" + std::string(trim(part.substr(0, eq))) +
                                  "' is not supported. Supported values: " + list + ".",
                              "connectionString");
    };
    if (keyword == "datasource" || keyword == "filename") {
      settings.DataSource = std::string(value);
    } else if (keyword == "mode") {
      settings.Mode = static_cast<OpenMode>(oneOf({"ReadWriteCreate", "ReadWrite", "ReadOnly", "Memory"}));
    } else if (keyword == "cache") {
      settings.Cache = static_cast<CacheMode>(oneOf({"Default", "Private", "Shared"}));
    } else if (keyword == "defaulttimeout" || keyword == "commandtimeout") {
      int seconds = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // The end test refuses trailing characters, so "30" passes and "30s" or "1.5" doesn't. The
      // upper limit also keeps the later cast to int in range: 86400 s is 86,400,000 ms.
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 0 || seconds > 86'400) {
        throw ArgumentException("The value '" + std::string(value) + "' of '" + std::string(trim(part.substr(0, eq))) +
                                    "' is not a number of seconds from 0 to 86400.",
                                "connectionString");
      }
      settings.BusyTimeout = std::chrono::seconds(seconds);
    } else if (keyword == "foreignkeys") {
      // An empty value raises no error here, unlike other text that isn't a boolean.
      const auto flag = Core::Hosting::parseConfigBool(value);
      if (!value.empty() && !flag) {
        throw ArgumentException("The value '" + std::string(value) + "' of 'Foreign Keys' is not a boolean.",
                                "connectionString");
      }
      settings.ForeignKeys = flag;
    } else {
      throw ArgumentException("Connection string keyword '" + std::string(trim(part.substr(0, eq))) +
                                  "' is not supported. Supported keywords: 'Data Source', 'Foreign Keys', 'Mode', 'Cache', "
                                  "'Default Timeout'.",
                              "connectionString");
    }
  }
  // Runs after the loop because the parts may come in any order. A quoted empty value counts as
  // missing, and Mode=Memory needs a source too.
  if (settings.DataSource.empty()) {
    throw ArgumentException("The connection string names no 'Data Source'.", "connectionString");
  }
  return settings;
}

// The text is copied but the name stays a view, so the name's characters must outlive the
// parameter, as a string literal's do.
SqlParameter Param(std::string_view name, std::string_view text) { return {name, std::string(text)}; }
SqlParameter Param(std::string_view name, const std::optional<std::string>& text) {
  return text ? SqlParameter{name, *text} : SqlParameter{name, std::monostate{}};
}
SqlParameter Param(std::string_view name, std::int64_t value) { return {name, value}; }
// SqlValue has no boolean, so true is stored as 1 and false as 0, which GetBoolean reads back.
SqlParameter Param(std::string_view name, bool value) { return {name, std::int64_t{value ? 1 : 0}}; }
SqlParameter Param(std::string_view name, const std::optional<std::int64_t>& value) {
  return value ? SqlParameter{name, *value} : SqlParameter{name, std::monostate{}};
}
SqlParameter NullParam(std::string_view name) { return {name, std::monostate{}}; }

int SqliteRow::ColumnCount() const { return sqlite3_column_count(statement_); }
std::string_view SqliteRow::ColumnName(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return name ? std::string_view(name) : std::string_view();
}
// The first match wins. Test for -1 before passing the result to a getter.
int SqliteRow::Find(std::string_view name) const {
  for (int i = 0, n = ColumnCount(); i < n; ++i) {
    if (sameColumn(ColumnName(i), name)) return i;
  }
  return -1;
}
bool SqliteRow::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
// SQLite reads NULL as 0 here, so call IsNull first where the two must differ.
std::int64_t SqliteRow::GetInt64(int column) const { return sqlite3_column_int64(statement_, column); }
std::string SqliteRow::GetText(int column) const {
  // The text call comes before the size call because it may convert the value, and the size must
  // be that of the converted text. The characters are copied since SQLite's pointer lasts only
  // until the next step. NULL gives an empty string.
  const auto* text = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}
std::optional<std::string> SqliteRow::GetOptionalText(int column) const {
  // Asked before the text is read, because SQLite leaves the column type undefined after a
  // conversion.
  if (IsNull(column)) return std::nullopt;
  return GetText(column);
}

SqliteConnection::~SqliteConnection() { Close(); }

void SqliteConnection::Open() {
  if (db_) return;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_FULLMUTEX;
  switch (settings_.Mode) {
    case ConnectionSettings::OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case ConnectionSettings::OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case ConnectionSettings::OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case ConnectionSettings::OpenMode::Memory: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY; break;
  }
  // CacheMode::Default sets neither flag and leaves the choice to SQLite.
  if (settings_.Cache == ConnectionSettings::CacheMode::Private) flags |= SQLITE_OPEN_PRIVATECACHE;
  if (settings_.Cache == ConnectionSettings::CacheMode::Shared) flags |= SQLITE_OPEN_SHAREDCACHE;
  const int rc = sqlite3_open_v2(settings_.DataSource.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message must be copied before the close,
    // and the close is needed to release it.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteException("SQLite Error " + std::to_string(rc) + ": '" + message + "'.", rc);
  }
  db_ = db;
  sqlite3_busy_timeout(db_, static_cast<int>(settings_.BusyTimeout.count()));
  if (settings_.ForeignKeys.has_value()) {
    ExecuteScript(*settings_.ForeignKeys ? "PRAGMA foreign_keys = 1;" : "PRAGMA foreign_keys = 0;");
  }
}

void SqliteConnection::Close() noexcept {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// The handle's message describes its latest call, so call this straight after the failure. A busy
// database gives "SQLite Error 5: 'database is locked' (step)."
void SqliteConnection::fail(int code, std::string_view what) const {
  const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  throw SqliteException("SQLite Error " + std::to_string(code) + ": '" + message + "'" +
                            (what.empty() ? std::string(".") : " (" + std::string(what) + ")."),
                        code);
}

// Params may be an initializer list or a vector; it needs only iteration and size(). A null onRow
// discards rows, and a null changes skips the count.
template <typename Params>
void SqliteConnection::run(std::string_view sql, const Params& parameters,
                           const std::function<void(const SqliteRow&)>* onRow, std::int64_t* changes) {
  Open();
  sqlite3_stmt* statement = nullptr;
  // No tail pointer is asked for, so only the first statement of the text is run.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) fail(rc, "prepare");
  // Releases the statement on every way out, including a throw from a bind or from onRow. On a
  // failure the message is already copied by then, as fail builds it before throwing.
  struct Finalizer {
    sqlite3_stmt* s;
    ~Finalizer() { sqlite3_finalize(s); }
  } finalizer{statement};
  for (const auto& p : parameters) {
    // Copied because a view needn't end in a zero byte, which SQLite's lookup requires. Indexes
    // start at 1, so 0 means not found.
    const std::string name(p.Name);
    const int index = sqlite3_bind_parameter_index(statement, name.c_str());
    if (index == 0) {
      throw ArgumentException("The statement has no parameter " + name + ".", "parameters");
    }
    if (std::holds_alternative<std::monostate>(p.Value)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&p.Value)) {
      rc = sqlite3_bind_int64(statement, index, *i);
    } else if (const auto* d = std::get_if<double>(&p.Value)) {
      rc = sqlite3_bind_double(statement, index, *d);
    } else {
      const auto& s = std::get<std::string>(p.Value);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      rc = sqlite3_bind_text(statement, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(rc, "bind");
  }
  // Every parameter of the text must be given: a forgotten one would silently bind NULL.
  const int count = sqlite3_bind_parameter_count(statement);
  // A name used twice in the statement counts once. With @A and @B in the text and only @A given,
  // 2 > 1 throws. The test compares numbers only, so list each name once.
  if (static_cast<std::size_t>(count) > parameters.size()) {
    throw ArgumentException("The statement needs " + std::to_string(count) + " parameters.", "parameters");
  }
  // One row object serves the whole loop and shows whatever row the statement stands on, so onRow
  // must copy what it wants to keep.
  const SqliteRow row(statement);
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (onRow) (*onRow)(row);
  }
  if (rc != SQLITE_DONE) fail(rc, "step");
  // Counts the rows of the latest INSERT, UPDATE or DELETE, so the number has meaning only after
  // one of these.
  if (changes) *changes = sqlite3_changes64(db_);
}

std::int64_t SqliteConnection::Execute(std::string_view sql, std::initializer_list<SqlParameter> parameters) {
  std::int64_t changes = 0;
  run(sql, parameters, nullptr, &changes);
  return changes;
}

std::int64_t SqliteConnection::Execute(std::string_view sql, const std::vector<SqlParameter>& parameters) {
  std::int64_t changes = 0;
  run(sql, parameters, nullptr, &changes);
  return changes;
}

void SqliteConnection::Query(std::string_view sql, std::initializer_list<SqlParameter> parameters,
                             const std::function<void(const SqliteRow&)>& onRow) {
  run(sql, parameters, &onRow, nullptr);
}

void SqliteConnection::Query(std::string_view sql, const std::vector<SqlParameter>& parameters,
                             const std::function<void(const SqliteRow&)>& onRow) {
  run(sql, parameters, &onRow, nullptr);
}

// None can mean no rows or only NULLs. The query is stepped to its end, so limit it in the SQL if
// it could return many rows.
std::optional<std::int64_t> SqliteConnection::QueryInt64(std::string_view sql,
                                                         std::initializer_list<SqlParameter> parameters) {
  std::optional<std::int64_t> value;
  Query(sql, parameters, [&](const SqliteRow& row) {
    if (!value && !row.IsNull(0)) value = row.GetInt64(0);
  });
  return value;
}

std::optional<std::string> SqliteConnection::QueryText(std::string_view sql,
                                                       std::initializer_list<SqlParameter> parameters) {
  std::optional<std::string> value;
  // A flag of its own is needed: value stays none after a NULL in the first row, and a later row
  // must not fill it.
  bool first = true;
  Query(sql, parameters, [&](const SqliteRow& row) {
    if (first) value = row.GetOptionalText(0);
    first = false;
  });
  return value;
}

void SqliteConnection::ExecuteScript(std::string_view script) {
  Open();
  // The copy supplies the closing zero byte that the loop test and the -1 length below rely on.
  std::string text(script);
  const char* tail = text.c_str();
  while (*tail) {
    sqlite3_stmt* statement = nullptr;
    const char* next = nullptr;
    // Each statement is compiled only after the one before has run, so it can use a table created
    // earlier in the script. No transaction is begun here: after a failure the earlier statements
    // stand unless the caller has one open.
    int rc = sqlite3_prepare_v2(db_, tail, -1, &statement, &next);
    if (rc != SQLITE_OK) fail(rc, "prepare");
    if (!statement) break;  // only blanks or comments left
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    // Finalized before the result is checked, because fail throws and no guard object releases the
    // statement here.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) fail(rc, "step");
    tail = next;
  }
}

}  // namespace Halyard::Web::Data
