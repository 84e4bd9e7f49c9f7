#pragma once
// Pieces of the in-process benchmarks: a real database file under /tmp with the four tables, set
// as `db` while it lives, and handler output kept away from the figures.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "frame/base/wait.hpp"
#include "frame/exchange/exchange.hpp"
#include "frame/io/io_executor.hpp"
#include "storage/sqlite/schema.hpp"
#include "storage/sqlite/sqlite_database.hpp"

namespace vemra::bench {

class BenchDatabase {
 public:
  explicit BenchDatabase(const std::string& tag) {
    std::string pattern = "/tmp/vemra-" + tag + "-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return;
    }
    folder_ = pattern;
    database_.emplace(folder_ + "/KESTAL.db");
    for (std::string_view statement : storage::sqlite::table_statements) {
      if (auto created = wait_for(database_->execute(statement)); !created) {
        std::fprintf(stderr, "cannot create table: %s\n", created.error().message.c_str());
        return;
      }
    }
    storage::db = &*database_;
    ready_ = true;
  }
  ~BenchDatabase() {
    storage::db = nullptr;
    database_.reset();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  bool ready() const { return ready_; }

 private:
  std::string folder_;
  std::optional<storage::sqlite::SqliteDatabase> database_;
  bool ready_ = false;
};

// Console lines (and, when asked, log lines) would swamp the figures: they go to /dev/null. Gives
// a descriptor on the original standard output for the figures.
inline int silence_handler_output(bool log_lines_too) {
  std::fflush(nullptr);
  const int report = ::dup(STDOUT_FILENO);
  const int null_device = ::open("/dev/null", O_WRONLY);
  ::dup2(null_device, STDOUT_FILENO);
  if (log_lines_too) ::dup2(null_device, STDERR_FILENO);
  ::close(null_device);
  return report;
}

// Runs a handler in process, as a connection would, with an I/O context of the calling thread's own
// as its home; gives its reply.
inline frame::ReplyWriter run_handler(const frame::Handler& handler, frame::Request& request) {
  thread_local boost::asio::io_context io(1);
  frame::ReplyWriter reply;
  frame::run_to_end(handler(reply, request), io);
  return reply;
}

}  // namespace vemra::bench
