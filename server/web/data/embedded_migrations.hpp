// The web database's migration scripts, carried inside the program (generated at build time from
// server/web/migrations/*.sql), in order of their full names.
#pragma once

#include <string>
#include <vector>

namespace Halyard::Web::Data {

struct EmbeddedScript {
  std::string Name;  // "Halyard.Relay.Web.Migrations.001_CreateUsersTable.sql"
  std::string Text;
};

const std::vector<EmbeddedScript>& EmbeddedMigrations();

}  // namespace Halyard::Web::Data
