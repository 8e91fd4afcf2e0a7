// Applies migration scripts once each, in ordinal name order, recording each in the journal table
// SchemaVersions (SchemaVersionID, ScriptName, Applied). Each script and its journal row run in one
// transaction: a script that fails halfway leaves nothing behind, so the next start runs it again
// from a clean state instead of failing on the objects of its first half.
#pragma once

#include <string>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/web/data/embedded_migrations.hpp"
#include "server/web/data/sqlite_connection.hpp"

namespace Halyard::Web::Data {

class MigrationRunner {
 public:
  // `logger` receives the runner's lines: progress at information level, failures at error level.
  MigrationRunner(ConnectionSettings settings, Core::Logger logger)
      : settings_(std::move(settings)), logger_(std::move(logger)) {}

  // The names applied by this run. Raises the failing statement's error after logging it.
  std::vector<std::string> Run(const std::vector<EmbeddedScript>& scripts);

 private:
  ConnectionSettings settings_;
  Core::Logger logger_;
};

// Local time in the stored parameter form: "2025-01-31 18:05:09" with ".fffffff" only when non-zero.
std::string localTimestampText();

}  // namespace Halyard::Web::Data
