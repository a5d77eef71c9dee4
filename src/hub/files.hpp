#pragma once
// Whole-file reading and crash-safe replacement of the state files.

#include <filesystem>
#include <string>
#include <string_view>

namespace vasmid::hub {

// The sibling a file is written through: its last suffix replaced by ".tmp"
// (appended when it has none): state.json -> state.tmp.
std::filesystem::path temp_sibling(const std::filesystem::path& file);

// Writes a file through its temporary sibling: the text goes to the sibling
// piece by piece, commit() flushes it to disk, renames it over the file and
// flushes the folder, so the file always holds its old or its new complete
// text. Throws std::system_error; a sibling written in part may then be left
// behind.
class FileReplacement {
 public:
  explicit FileReplacement(std::filesystem::path file);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  void write(std::string_view text);
  void commit();

 private:
  std::filesystem::path file_;
  std::filesystem::path tmp_;
  int fd_ = -1;
};

// The whole text at once, through a FileReplacement.
void replace_file(const std::filesystem::path& file, std::string_view text);

// Deletes a file; a missing one is no error. Throws std::system_error.
void remove_file(const std::filesystem::path& file);

// The whole content of a file; throws std::system_error.
std::string read_file(const std::filesystem::path& file);

// The whole content of a big file, read once for a reader that goes from front
// to back and lets go of what it has read: the memory of the text read so far
// returns to the system, so reading never holds the file and what was built
// from it at the same time.
class FileText {
 public:
  // Throws std::system_error.
  explicit FileText(const std::filesystem::path& file);
  ~FileText();
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  std::string_view text() const { return {data_, size_}; }
  // The text before offset is not read again.
  void release_before(std::size_t offset);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  std::size_t released_ = 0;
};

}  // namespace vasmid::hub
