// The database file or its directory made read-only under a running server: writes get their
// handlers' 500 replies and store nothing, reads go on, and writes succeed again once the file
// system lets them. Root ignores mode bits, so as root the immutable attribute stands in for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"
#include "support/sqlite_file.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<OrderLine> three_lines = {{1, "Tea", 2.5, 3}, {2, "Cup", 4, 1}, {3, "Spoon", 0.5, 6}};
const std::set<std::string> order_failures = {error_body("Ошибка при сохранении данных в базу данных 1"),
                                              error_body("Ошибка при сохранении данных в базу данных 2")};

// Makes a file or directory unwritable for the server until destroyed: the immutable attribute as
// root, the mode bits otherwise.
class Unwritable {
 public:
  explicit Unwritable(std::string path) : path_(std::move(path)) {
    struct stat info {};
    ::stat(path_.c_str(), &info);
    mode_ = info.st_mode & 07777;
    if (::geteuid() == 0) {
      set_immutable(true);
    } else {
      applied_ = ::chmod(path_.c_str(), S_ISDIR(info.st_mode) ? 0555 : 0444) == 0;
      if (!applied_) reason_ = "chmod: " + std::string(std::strerror(errno));
    }
  }
  ~Unwritable() { restore(); }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  bool applied() const { return applied_; }
  const std::string& reason() const { return reason_; }
  void restore() {
    if (!applied_) return;
    if (::geteuid() == 0) {
      set_immutable(false);
    } else {
      ::chmod(path_.c_str(), mode_);
    }
    applied_ = false;
  }

 private:
  void set_immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      reason_ = "open: " + std::string(std::strerror(errno));
      return;
    }
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
        applied_ = on;
      } else {
        reason_ = "the file system keeps no immutable attribute: " + std::string(std::strerror(errno));
      }
    } else {
      reason_ = "the file system keeps no attributes: " + std::string(std::strerror(errno));
    }
    ::close(fd);
  }

  std::string path_;
  mode_t mode_ = 0;
  bool applied_ = false;
  std::string reason_;
};

// Whether a write through a descriptor opened before the file became unwritable now fails, as it
// must for the server's connections, which stay open.
bool open_descriptors_lose_write_access(const std::string& dir) {
  const std::string probe = dir + "/probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return false;
  bool refused = false;
  {
    Unwritable unwritable(probe);
    refused = unwritable.applied() && ::pwrite(fd, "x", 1, 0) < 0;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return refused;
}

// An account and an order stored before the fault, to read back while it lasts.
struct Before {
  std::string email = "before@shop.ru";
  std::string order = random_uuid();
};

void store_before(int port, const Before& before) {
  ASSERT_EQ(ask(port, register_request(before.email, "pw")).status, 201);
  ASSERT_EQ(ask(port, order_request(before.order, three_lines)).body, "OK");
}

enum class Reads { served, refused };

// Writes are refused and leave nothing. Reads still answer, unless a refused commit has left a
// journal behind that every reader must first roll back into the unwritable file.
void expect_writes_refused(int port, const Before& before, const std::string& refused_order, Reads reads) {
  const auto registered = ask(port, register_request("during@shop.ru", "pw"));
  EXPECT_EQ(registered.status, 500);
  EXPECT_EQ(registered.body, error_body("Ошибка записи в базу данных"));
  const auto ordered = ask(port, order_request(refused_order, three_lines));
  EXPECT_EQ(ordered.status, 500);
  EXPECT_TRUE(order_failures.count(ordered.body)) << ordered.body;

  const bool served = reads == Reads::served;
  const auto logged_in = ask(port, login_request(before.email, "pw"));
  EXPECT_EQ(logged_in.status, served ? 200 : 500);
  EXPECT_EQ(logged_in.body,
            served ? logged_in_body(before.email) : error_body("Ошибка при проверке учетных данных"));
  const auto listed = ask(port, http_request("GET", "/api/users"));
  EXPECT_EQ(listed.status, served ? 200 : 500);
  EXPECT_EQ(listed.body, served ? "[{\"id\":1,\"email\":\"before@shop.ru\",\"password\":\"\"}]\n"
                                 : error_body("Ошибка чтения из базы данных"));
  const auto checked = ask(port, http_request("GET", "/api/check_pay", "Cookie: uuid=" + refused_order + "\r\n"));
  EXPECT_EQ(checked.status, served ? 404 : 500);
  EXPECT_EQ(checked.body, served ? error_body("UUID не найден") : error_body("Ошибка при проверке uuid в базе данных"));
}

// The refused writes left nothing: the same e-mail and order go in now, and every order is whole.
void expect_recovered(int port, const std::string& file, const std::string& refused_order) {
  const auto registered = ask(port, register_request("during@shop.ru", "pw"));
  EXPECT_EQ(registered.status, 201);
  EXPECT_EQ(registered.body, registered_body("during@shop.ru"));
  const auto ordered = ask(port, order_request(refused_order, three_lines));
  EXPECT_EQ(ordered.status, 200);
  EXPECT_EQ(ordered.body, "OK");

  SqliteFile stored(file);
  EXPECT_EQ(stored.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_list"), "2");
  EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_lines"), "6");
  EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_lines WHERE order_id = '" + refused_order + "'"), "3");
}

TEST(ReadOnly, DirectoryMadeReadOnlyWhileServing) {
  ServerProcess server;
  const Before before;
  store_before(server.port(), before);
  const std::string refused_order = random_uuid();
  {
    // Without the directory no journal can be made, so no write transaction can begin its work.
    Unwritable directory(server.dir());
    if (!directory.applied()) GTEST_SKIP() << directory.reason();
    expect_writes_refused(server.port(), before, refused_order, Reads::served);
  }
  expect_recovered(server.port(), server.dir() + "/KESTAL.db", refused_order);
  EXPECT_TRUE(server.running());
}

TEST(ReadOnly, FileMadeReadOnlyWhileServing) {
  ServerProcess server;
  if (::geteuid() != 0) GTEST_SKIP() << "mode bits do not reach the descriptors the server already holds open";
  if (!open_descriptors_lose_write_access(server.dir()))
    GTEST_SKIP() << "this file system lets open descriptors write to an immutable file";
  const Before before;
  store_before(server.port(), before);
  const std::string refused_order = random_uuid();
  {
    Unwritable file(server.dir() + "/KESTAL.db");
    ASSERT_TRUE(file.applied()) << file.reason();
    expect_writes_refused(server.port(), before, refused_order, Reads::refused);
  }
  expect_recovered(server.port(), server.dir() + "/KESTAL.db", refused_order);
  EXPECT_TRUE(server.running());
}

// A connection opened while the file was read-only is a read-only connection; once the file is
// writable again, writes must not stay refused for the rest of the process's life.
TEST(ReadOnly, FileReadOnlyAtStartThenWritableAgain) {
  TempDir dir;
  const Before before;
  {
    ServerOptions options;
    options.work_dir = dir.path();
    ServerProcess first(options);
    store_before(first.port(), before);
  }
  Unwritable file(dir.file("KESTAL.db"));
  if (!file.applied()) GTEST_SKIP() << file.reason();
  ServerOptions options;
  options.work_dir = dir.path();
  ServerProcess server(options);
  const std::string refused_order = random_uuid();
  expect_writes_refused(server.port(), before, refused_order, Reads::served);
  file.restore();
  expect_recovered(server.port(), dir.file("KESTAL.db"), refused_order);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace vemra::testing
