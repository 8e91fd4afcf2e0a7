// One request's database work: its connection (opened on first use) and at most one transaction,
// begun immediate so that it takes the write lock at once. Repositories run on Connection() and
// join the open transaction. A transaction still open when the unit goes is rolled back.
#pragma once

#include <memory>
#include <type_traits>

#include "server/web/data/sqlite_connection.hpp"

namespace Halyard::Web::Data {

class UnitOfWork {
 public:
  explicit UnitOfWork(std::shared_ptr<SqliteConnection> connection) : connection_(std::move(connection)) {}
  ~UnitOfWork();
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;

  // Opens the connection when it is not open.
  SqliteConnection& Connection();
  bool HasTransaction() const noexcept { return inTransaction_; }

  // "Transaction already started" when one is open.
  void BeginTransaction();
  // "No transaction to commit" / "No transaction to rollback" when none is open.
  void Commit();
  void Rollback();

 private:
  std::shared_ptr<SqliteConnection> connection_;
  bool inTransaction_ = false;
};

// Runs `body` inside a transaction of the unit: commits when it returns, rolls back and rethrows
// when it throws.
template <typename F>
decltype(auto) InTransaction(UnitOfWork& unit, F&& body) {
  unit.BeginTransaction();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      unit.Commit();
    } else {
      auto result = body();
      unit.Commit();
      return result;
    }
  } catch (...) {
    if (unit.HasTransaction()) unit.Rollback();
    throw;
  }
}

}  // namespace Halyard::Web::Data
