#include "accounts/config_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "accounts/config.hpp"

namespace vasmid::accounts {
namespace {

namespace fs = std::filesystem;

FileStamp stamp_from(const struct stat& st) {
  return FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .size = static_cast<std::int64_t>(st.st_size),
                   .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<const int> hold(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* held) {
    ::close(*held);
    delete held;
  });
}

[[noreturn]] void throw_io(const std::string& what, const fs::path& p, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + p.string());
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::optional<FileText> read_config_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw ConfigError("cannot read " + p.string() + ": " + std::strerror(errno));
  }
  FileText file{.version = {.held = hold(fd)}};
  const auto fail = [&](int err) { throw ConfigError("cannot read " + p.string() + ": " + std::strerror(err)); };
  // Stamped before reading: a writer that changes the file meanwhile leaves
  // another stamp, so the next comparison reads it again.
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  file.version.stamp = stamp_from(st);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      file.text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      fail(errno);
    }
  }
  return file;
}

FileVersion write_config_file(const fs::path& p, std::string_view text) {
  std::string tmp = p.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw_io("cannot create a file beside", p, errno);
  const auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_io(what, p, err);
  };
  (void)::fchmod(fd, 0600);  // mkstemp already gives 0600; best effort either way
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot look at", errno);
  // The copy keeps the new file open; closing the first still reports a
  // failed write-back.
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) fail("cannot keep", errno);
  FileVersion version{.stamp = stamp_from(st), .held = hold(kept)};
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_io("cannot write", p, err);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_io("cannot replace", p, err);
  }
  // Make the rename itself durable; a folder that cannot be opened only loses that.
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return version;
}

fs::path ConfigLock::path_for(const fs::path& config_path) { return fs::path(config_path.string() + ".lock"); }

std::optional<ConfigLock> ConfigLock::try_acquire(const fs::path& config_path) {
  const fs::path p = path_for(config_path);
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw ConfigError("cannot open the lock " + p.string() + ": " + std::strerror(errno));
  (void)::fchmod(fd, 0600);  // best effort, as for config.json
  // A lock is bound to this open file, so a second open in this process
  // conflicts with the first just as another process does.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return ConfigLock(fd);
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::nullopt;
  throw ConfigError("cannot lock " + p.string() + ": " + std::strerror(err));
}

ConfigLock ConfigLock::acquire(const fs::path& config_path, std::chrono::milliseconds limit) {
  // The lock lies beside the file, whose folder a first save would make.
  if (config_path.has_parent_path()) fs::create_directories(config_path.parent_path());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::optional<ConfigLock> lock = try_acquire(config_path)) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ConfigError(path_for(config_path).string() + " is held by another process");
    }
    std::this_thread::sleep_for(LOCK_RETRY);
  }
}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ConfigLock::release() noexcept {
  // Closing the only descriptor of the open file drops the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace vasmid::accounts
