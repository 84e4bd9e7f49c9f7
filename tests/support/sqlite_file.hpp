#pragma once
// A connection of the test process's own to a database file, outside the server and outside `db`:
// for holding SQLite's locks as another process would, and for reading back what the server stored.
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemra::testing {

class SqliteFile {
 public:
  // Opens read-write (without creating the file); throws when the file cannot be opened.
  explicit SqliteFile(const std::string& path);
  // Runs one or more statements; the database's error text when one fails.
  std::optional<std::string> exec(const std::string& sql);
  // Every row as text, NULL as "<null>"; throws when the query fails.
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // The first column of the first row; throws when there is none.
  std::string scalar(const std::string& sql);

 private:
  struct Close {
    void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
  };
  std::unique_ptr<sqlite3, Close> handle_;
};

}  // namespace vemra::testing
