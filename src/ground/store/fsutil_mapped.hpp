#pragma once
// A read-only mapping of a whole file, for readers that scan or decode a file in place instead
// of copying it onto the heap (a picture handed to a decoder, a download handed to an intake).
//
// Failure: open() answers AppError Io naming the path. Threads: the mapping is immutable; any
// thread may read it while the object lives. A file truncated by someone else while mapped makes
// reads past its new end fault, so map only files this process owns or reads once.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace zorv::fsutil {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The regular file at `path` (links followed), mapped whole; an empty file maps to an empty span.
  [[nodiscard]] static std::expected<MappedFile, AppError> open(const std::filesystem::path& path);

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const noexcept { return size_; }

 private:
  MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  void unmap() noexcept;

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zorv::fsutil
