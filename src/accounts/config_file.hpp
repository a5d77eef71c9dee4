#pragma once
// The file side of config.json, shared by every process that uses the folder:
// reading and replacing it whole, telling whether it changed since a process
// last read or wrote it, and the lock that serialises read-modify-write.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vasmid::accounts {

// How long a process waits for the lock before the operation fails. Every
// holder keeps it only for one load-change-save.
inline constexpr std::chrono::milliseconds LOCK_WAIT{5000};
// The pause between two attempts while another process holds the lock.
inline constexpr std::chrono::milliseconds LOCK_RETRY{5};

// What tells one content of the file from another without reading it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The file as a process last read or wrote it: no stamp when there was none.
// The file itself is held open, so its inode number cannot pass to a newer
// file while stamps are compared with it (ext4 hands a freed inode number to
// the next file made in the folder, and a rewrite in the same clock tick keeps
// the modification time; size alone cannot tell two client tokens apart).
struct FileVersion {
  std::optional<FileStamp> stamp;
  std::shared_ptr<const int> held;
};

// The stamp of the file at path now; nullopt when it cannot be looked at
// (missing, or no access).
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

struct FileText {
  std::string text;
  FileVersion version;  // stamped before the first byte was read
};

// The whole file, or nullopt when there is none. Throws ConfigError.
std::optional<FileText> read_config_file(const std::filesystem::path& path);

// Replaces the file with text: a sibling that is mode 0600 from its creation
// on is written, flushed and renamed over it, so readers see the old content
// or the new one whole. Throws std::system_error.
FileVersion write_config_file(const std::filesystem::path& path, std::string_view text);

// The advisory lock (flock) on "<config file>.lock" beside the file, made mode
// 0600 and never removed: removing it would let two processes hold locks on
// two different files. The kernel drops it with the process, so a crash
// leaves no lock behind. Within one process two holders exclude each other
// too. Move-only; released by release() or the destructor.
class ConfigLock {
 public:
  // The lock, or nullopt while another holder has it; never waits. Throws
  // ConfigError when the lock file cannot be opened.
  static std::optional<ConfigLock> try_acquire(const std::filesystem::path& config_path);
  // Makes the file's folder, then tries every LOCK_RETRY, sleeping between;
  // throws ConfigError once limit has passed. For callers that may block
  // their thread.
  static ConfigLock acquire(const std::filesystem::path& config_path, std::chrono::milliseconds limit = LOCK_WAIT);

  ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock() { release(); }

  void release() noexcept;

  static std::filesystem::path path_for(const std::filesystem::path& config_path);

 private:
  explicit ConfigLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vasmid::accounts
