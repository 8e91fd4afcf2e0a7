#include "server/web/data/unit_of_work.hpp"

namespace Halyard::Web::Data {

UnitOfWork::~UnitOfWork() {
  if (inTransaction_ && connection_->IsOpen()) {
    try {
      connection_->ExecuteScript("ROLLBACK;");
    } catch (...) {
      // The connection goes with the request anyway; SQLite rolls back on close.
    }
  }
}

SqliteConnection& UnitOfWork::Connection() {
  connection_->Open();
  return *connection_;
}

void UnitOfWork::BeginTransaction() {
  if (inTransaction_) throw InvalidOperationException("Transaction already started");
  Connection().ExecuteScript("BEGIN IMMEDIATE;");
  inTransaction_ = true;
}

void UnitOfWork::Commit() {
  if (!inTransaction_) throw InvalidOperationException("No transaction to commit");
  try {
    connection_->ExecuteScript("COMMIT;");
  } catch (...) {
    // A failed commit leaves the transaction open; release it so the write lock goes.
    try {
      connection_->ExecuteScript("ROLLBACK;");
    } catch (...) {
    }
    inTransaction_ = false;
    throw;
  }
  inTransaction_ = false;
}

void UnitOfWork::Rollback() {
  if (!inTransaction_) throw InvalidOperationException("No transaction to rollback");
  inTransaction_ = false;
  connection_->ExecuteScript("ROLLBACK;");
}

}  // namespace Halyard::Web::Data
