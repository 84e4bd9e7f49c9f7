#pragma once
// `db` on either engine, fresh for one test: SQLite on a new KESTAL.db, or PostgreSQL on a new
// database of a server the test program starts once for all its tests. The stored rows read back
// the same way from both, as SQLite's storage classes.
#include <memory>
#include <string>
#include <vector>

#include "support/temp_database.hpp"

namespace vemra::testing {

enum class Engine { sqlite, postgres };
// "SQLite" or "PostgreSQL", for test names.
std::string engine_name(Engine engine);

class EngineDatabase {
 public:
  // Sets storage::db to the engine with the four tables; the previous one is restored on destruction.
  // Throws when the engine cannot be set up (a PostgreSQL server that cannot be started). On
  // PostgreSQL, `postgres_made_before` runs on the new database before the tables are created: a
  // database as an earlier build left it.
  explicit EngineDatabase(Engine engine, const std::string& postgres_made_before = {});
  ~EngineDatabase();
  EngineDatabase(const EngineDatabase&) = delete;
  EngineDatabase& operator=(const EngineDatabase&) = delete;

  Engine engine() const { return engine_; }
  // The PostgreSQL database's connection string; empty on SQLite.
  const std::string& postgres_url() const { return url_; }
  // Reads rows outside `db`. A PostgreSQL bigint reads as an integer, a double precision as a
  // real, text as text, and jsonb as what it holds (a number as a real, a string as its text).
  std::vector<StoredRow> rows(const std::string& sql) const;
  // Runs statements outside `db`, as the database's owner.
  void exec(const std::string& sql) const;
  // From now on an insert into `table` for which `condition` (an SQL expression on NEW) holds fails
  // with `message`; `allow_inserts` lifts that.
  void refuse_inserts(const std::string& table, const std::string& condition, const std::string& message) const;
  void allow_inserts(const std::string& table) const;

 private:
  Engine engine_;
  std::unique_ptr<TempDatabase> sqlite_;
  std::string url_;  // PostgreSQL's
  void* previous_ = nullptr;
  void* postgres_ = nullptr;
};

}  // namespace vemra::testing
