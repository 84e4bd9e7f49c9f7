#pragma once
// An in-process `db` on a fresh KESTAL.db in a temporary directory, with the four tables.
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vemra::storage::sqlite {
class SqliteDatabase;
}

namespace vemra::testing {

// A stored value as SQLite holds it: its storage class and its text.
struct StoredValue {
  enum class Type { integer = 1, real = 2, text = 3, blob = 4, null = 5 };
  Type type;
  std::string text;
  bool operator==(const StoredValue&) const = default;
};
using StoredRow = std::vector<StoredValue>;

class TempDatabase {
 public:
  TempDatabase();  // sets storage::db; the previous one is restored on destruction
  ~TempDatabase();
  std::string file() const { return dir_.file("KESTAL.db"); }
  // The engine behind `db`, for its test seams.
  storage::sqlite::SqliteDatabase& engine() const { return *static_cast<storage::sqlite::SqliteDatabase*>(database_); }
  const TempDir& dir() const { return dir_; }
  // Reads rows through a connection of its own, outside `db`.
  std::vector<StoredRow> rows(const std::string& sql) const;
  // Runs a statement through a connection of its own, outside `db`.
  void exec(const std::string& sql) const;

 private:
  TempDir dir_;
  void* previous_;
  void* database_;
};

}  // namespace vemra::testing
