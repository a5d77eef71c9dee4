#include "hub/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vasmid::hub {

namespace {

// Has to come right after the failed call, as another call may overwrite errno.
[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& file) {
  std::filesystem::path tmp = file;
  tmp.replace_extension(".tmp");
  return tmp;
}

FileReplacement::FileReplacement(std::filesystem::path file)
    : file_(std::move(file)), tmp_(temp_sibling(file_)) {
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) fail("cannot create", tmp_);
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
}

void FileReplacement::write(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  // A write may take only part of the text: if 4 of 10 bytes go out, the next round offers the
  // remaining 6.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", tmp_);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FileReplacement::commit() {
  // Flushed before the rename: after a crash the file holds the old or the new
  // text, never a torn one.
  if (::fsync(fd_) != 0) fail("cannot flush", tmp_);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) fail("cannot close", tmp_);
  if (::rename(tmp_.c_str(), file_.c_str()) != 0) fail("cannot rename", tmp_);
  // The rename itself lasts only once the folder is on disk.
  std::filesystem::path folder = file_.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("cannot open", folder);
  const int synced = ::fsync(dir);
  ::close(dir);
  if (synced != 0) fail("cannot flush", folder);
}

void replace_file(const std::filesystem::path& file, std::string_view text) {
  FileReplacement out(file);
  out.write(text);
  out.commit();
}

void remove_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) fail("cannot delete", file);
}

std::string read_file(const std::filesystem::path& file) { return std::string(FileText(file).text()); }

namespace {

// Whole pages of memory, so that a part can be given back.
std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// A big file is read in parts side by side: copying out of the page cache
// and the first touch of the fresh pages are most of what its reading costs.
constexpr std::size_t kReadParts = 4;
constexpr std::size_t kReadInPartsFrom = std::size_t{64} << 20;

// Reads [0, size) of fd into data, in kReadParts parts side by side. Returns
// how much was read from the start without a gap: less when the file shrank
// meanwhile (the caller reads on from there, as a reading from front to back
// would). Throws std::system_error.
std::size_t read_in_parts(int fd, char* data, std::size_t size, const std::filesystem::path& file) {
  const std::size_t part = (size + kReadParts - 1) / kReadParts;
  std::array<std::size_t, kReadParts> read{};
  std::array<int, kReadParts> error{};
  auto read_part = [&](std::size_t k) {
    const std::size_t begin = std::min(size, k * part);
    const std::size_t end = std::min(size, begin + part);
    while (begin + read[k] < end) {
      const std::size_t at = begin + read[k];
      const ssize_t n = ::pread(fd, data + at, end - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error[k] = errno;
      if (n <= 0) return;
      read[k] += static_cast<std::size_t>(n);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k < kReadParts; ++k) {
      try {
        threads.emplace_back(read_part, k);
      } catch (const std::system_error&) {
        read_part(k);  // no thread to spare: read here
      }
    }
    read_part(0);
  }
  std::size_t whole = 0;
  for (std::size_t k = 0; k < kReadParts; ++k) {
    if (error[k] != 0) {
      errno = error[k];
      fail("cannot read", file);
    }
    whole += read[k];
    if (read[k] < std::min(size, (k + 1) * part) - std::min(size, k * part)) break;
  }
  return whole;
}

}  // namespace

FileText::FileText(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", file);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  // Read in parts, the fresh pages are first touched side by side, by the part
  // that fills them.
  const bool in_parts = expected >= kReadInPartsFrom;
  auto map = [&](std::size_t bytes) {
    // Rounded up to whole pages; one byte more than the size shows the end.
    bytes = (bytes + 1 + page_size() - 1) / page_size() * page_size();
    void* p = data_ == nullptr
                  ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | (in_parts ? 0 : MAP_POPULATE), -1, 0)
                  : ::mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) fail("cannot read", file);
    data_ = static_cast<char*>(p);
    mapped_ = bytes;
  };
  try {
    map(expected);
    if (in_parts) {
      size_ = read_in_parts(fd, data_, expected, file);
      if (::lseek(fd, static_cast<off_t>(size_), SEEK_SET) < 0) fail("cannot read", file);
    }
    for (;;) {
      if (size_ == mapped_) map(2 * mapped_);  // the file grew meanwhile
      const ssize_t n = ::read(fd, data_ + size_, mapped_ - size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot read", file);
      }
      if (n == 0) break;
      size_ += static_cast<std::size_t>(n);
    }
  } catch (const std::system_error&) {
    if (data_ != nullptr) ::munmap(data_, mapped_);  // no destructor runs after a throwing constructor
    throw;
  }
}

FileText::~FileText() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

void FileText::release_before(std::size_t offset) {
  // In steps of at least 16 MiB: one call per element would cost more than it gives.
  constexpr std::size_t kStep = std::size_t{16} << 20;
  const std::size_t end = std::min(offset, size_) / page_size() * page_size();
  if (end < released_ + kStep) return;
  // The pages read back as zeros if touched again; the reader never does.
  ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace vasmid::hub
