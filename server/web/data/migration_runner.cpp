/*
 * Brings the database up to date by running the scripts whose names the journal table does not yet
 * hold. Run creates that table if needed, reads the names already there, sorts pointers to the
 * scripts by name and gives each new one a transaction. A failure stops the run: scripts committed
 * before it stay applied, and later ones are not tried. localTimestampText supplies the Applied
 * value.
 */
#include "server/web/data/migration_runner.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

namespace Halyard::Web::Data {

std::string localTimestampText() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The part below a second in steps of 100 nanoseconds, seven digits at most.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count() / 100;
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text = buffer;
  // 50 milliseconds is 500000 ticks, printed as ".0500000" and trimmed to ".05". Zero is left out,
  // as trimming it would leave a bare dot.
  if (ticks != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%07lld", static_cast<long long>(ticks));
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text;
}

std::vector<std::string> MigrationRunner::Run(const std::vector<EmbeddedScript>& scripts) {
  std::vector<std::string> applied;
  SqliteConnection connection(settings_);
  try {
    logger_.information("Beginning database upgrade");
    connection.ExecuteScript(
        "CREATE TABLE IF NOT EXISTS SchemaVersions (SchemaVersionID INTEGER CONSTRAINT PK_SchemaVersions_Id "
        "PRIMARY KEY AUTOINCREMENT NOT NULL, ScriptName TEXT NOT NULL, Applied DATETIME NOT NULL);");
    std::set<std::string> done;
    connection.Query("SELECT ScriptName FROM SchemaVersions", {},
                     [&](const SqliteRow& row) { done.insert(row.GetText(0)); });
    std::vector<const EmbeddedScript*> ordered;
    for (const auto& s : scripts) ordered.push_back(&s);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
    for (const auto* script : ordered) {
      if (done.contains(script->Name)) continue;
      logger_.information("Executing Database Server script '{Script}'", script->Name);
      // IMMEDIATE takes the write lock now instead of at the first write. The script's text runs
      // inside this transaction, so it must not begin or commit one itself.
      connection.ExecuteScript("BEGIN IMMEDIATE;");
      try {
        connection.ExecuteScript(script->Text);
        connection.Execute("INSERT INTO SchemaVersions (ScriptName, Applied) VALUES (@ScriptName, @Applied)",
                           {Param("@ScriptName", std::string_view(script->Name)),
                            Param("@Applied", std::string_view(localTimestampText()))});
        connection.ExecuteScript("COMMIT;");
      } catch (const std::exception& e) {
        // A failing ROLLBACK is swallowed so that the script's own error is the one logged and
        // rethrown.
        try {
          connection.ExecuteScript("ROLLBACK;");
        } catch (...) {
        }
        logger_.error(e, "Script '{Script}' failed and was rolled back: {Message}", script->Name, std::string(e.what()));
        throw;
      }
      applied.push_back(script->Name);
    }
    if (applied.empty()) logger_.information("No new scripts need to be executed - completing.");
    logger_.information("Upgrade successful");
  } catch (const SqliteException&) {
    throw;
  }
  return applied;
}

}  // namespace Halyard::Web::Data
