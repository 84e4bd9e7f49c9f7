/*
 * Gives a test a file system small enough to fill: make() mounts a size-limited tmpfs on a new
 * directory, and the returned object owns both until its destructor. fill_file_system works on any
 * path and uses up the space with real writes.
 */
#include "support/scratch_mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vemra::testing {

Result<std::unique_ptr<ScratchMount>, std::string> ScratchMount::make(std::size_t bytes) {
  if (::geteuid() != 0) return fail(std::string("mounting a tmpfs needs root"));
  std::string pattern = (std::filesystem::temp_directory_path() / "vemra-mount-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("mkdtemp: " + std::string(std::strerror(errno)));
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    // The reason is built before rmdir, which could overwrite errno.
    std::string reason = "mount tmpfs: " + std::string(std::strerror(errno));
    ::rmdir(pattern.c_str());
    return fail(std::move(reason));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ScratchMount>(new ScratchMount(pattern));
}

ScratchMount::~ScratchMount() {
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

std::size_t ScratchMount::free_bytes() const {
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. A failed query
  // reads as 0 bytes free.
  struct statvfs info {};
  if (::statvfs(path_.c_str(), &info) != 0) return 0;
  return static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
}

std::size_t fill_file_system(const std::string& path, std::size_t leave) {
  struct statvfs info {};
  // Asks about the parent directory, because the file itself need not exist yet.
  if (::statvfs(std::filesystem::path(path).parent_path().c_str(), &info) != 0) return 0;
  const std::size_t available = static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
  // The sizes are unsigned: without the comparison, a leave above available would wrap round to a
  // huge number.
  std::size_t wanted = available > leave ? available - leave : 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  constexpr std::size_t piece_bytes = 4096;  // one page: the last piece that fits is still written
  const std::vector<char> zeros(piece_bytes, 0);
  std::size_t written = 0;
  while (written < wanted) {
    // With 1048576 bytes available and 10000 to leave, wanted is 1038576: 253 full pieces, then
    // one of 2288. A full disk ends the loop earlier, and the count covers what was really
    // written.
    const ssize_t n = ::write(fd, zeros.data(), std::min(piece_bytes, wanted - written));
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written;
}

}  // namespace vemra::testing
