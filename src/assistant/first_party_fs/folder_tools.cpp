/*
 * Answers folder tool calls: JSON arguments go in, a finished tool result comes out. Both handlers
 * defined here have `resolve` turn the given path into a real path and the mount containing it,
 * then open that path through the internal helpers starting from the mount's folder, and work on
 * the descriptor they get. A listing collects entries with their metadata, sorts them and says
 * whether it stopped early. A read chooses by file extension between an image in base64 and text
 * cut at a cap. The handler table gives these two, search and write one common signature.
 */
#include "first_party_fs/folder_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "first_party_fs/internal/folder_io.hpp"
#include "first_party_fs/mounts.hpp"
#include "first_party_fs/paths.hpp"
#include "first_party_fs/search.hpp"
#include "first_party_fs/write.hpp"
#include "tools/results.hpp"

namespace zorv::first_party_fs {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using first_party_mcp::err_result;
using first_party_mcp::ok_result;

namespace {


// Goes by the extension alone, in any case ("Photo.JPG" gives image/jpeg); the content is not
// looked at. Nothing found sends the file down the text branch of h_fs_read.
std::optional<std::string_view> image_mime(const fs::path& real) {
  const std::string ext = text::to_ascii_lowercase(real.extension().native());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return std::nullopt;
}

// Lists the mounts as stored, without the liveness test of live_mounts, so a granted folder that
// has since vanished still appears.
Json list_mounts() {
  Json mounts = Json::array();
  for (const auto& m : workspace::load_fs_mounts())
    mounts.push_back({{"added_at", m.added_at}, {"id", m.id}, {"path", m.path}});
  // Read before `mounts` is moved into the result, since a moved-from array no longer tells its
  // count.
  const std::size_t count = mounts.size();
  return ok_result({{"count", count}, {"mounts", std::move(mounts)}});
}

// The sort keys stand beside the finished JSON, so that sorting need not dig them out of `value`.
struct Entry {
  Json value;
  bool dir = false;
  std::string key;  // the lower-cased name
};

}  // namespace

Json h_fs_list(const Json& args) {
  const auto input = first_party_mcp::arg_str(args, "path");
  if (!input) return list_mounts();
  auto resolved = resolve(*input, false);
  if (!resolved) return std::move(resolved.error());
  const fs::path& real = resolved->real;
  std::error_code ec;
  if (!fs::is_directory(real, ec)) {
    return err_result("not_a_directory", fmt::format("\"{}\" is a file \u2014 read it with fs_read", *input));
  }
  // Opened from the mount's folder down, so a link put in place of a folder after `resolve` ran
  // makes this fail instead of leading the listing elsewhere.
  auto fd = internal::open_dir_beneath(fs::path(resolved->containing_mount.path), real);
  DIR* dir = fd ? ::fdopendir(fd->get()) : nullptr;
  if (dir == nullptr) {
    // The error is the open's own when that failed, otherwise the errno fdopendir left behind.
    const int err = fd ? errno : fd.error();
    return err_result("unreadable", fmt::format("cannot list \"{}\": {}", *input, internal::errno_text(err)));
  }
  // On success the stream owns the descriptor and closedir closes it; without the release, `fd`
  // would close the same number a second time.
  fd->release();
  const auto forms = protected_root_forms();
  std::vector<Entry> entries;
  bool truncated = false;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;  // the end, or an entry that cannot be read: nothing further comes
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    // Tested before an entry is added: a folder of exactly 2000 entries is complete, and the
    // 2001st sets the flag. The entries kept are the first ones readdir delivers, not the first in
    // sorted order.
    if (entries.size() == kListLimit) {
      truncated = true;
      break;
    }
    const fs::path path = real / std::string(name);
    struct stat st {};
    // Looked up relative to the open folder and without following links, so a link is reported as
    // itself, not as its target. When the lookup fails the entry stays listed, as "file" with a
    // null size.
    const bool looked_up = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string kind = "file";
    if (looked_up && S_ISDIR(st.st_mode)) kind = "dir";
    else if (looked_up && S_ISLNK(st.st_mode)) kind = "symlink";
    Json size = nullptr;
    if (looked_up && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
    // A denied entry is marked, not hidden.
    const bool denied = deny_reason(path).has_value() || in_protected_forms(path, forms);
    // File names may hold any bytes, while nlohmann's dump throws on invalid UTF-8 by default, so
    // the lossy form goes into the result.
    std::string shown = text::from_utf8_lossy(name);
    Entry e;
    e.dir = kind == "dir";
    e.key = text::to_lower(shown);
    e.value = {{"denied", denied}, {"kind", kind}, {"name", shown}, {"path", internal::path_text(path)},
               {"size", size}};
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  // Folders come first, then names by their lower-cased key. Names equal but for case, such as "A"
  // and "a", keep the order in which readdir gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  Json listed = Json::array();
  for (auto& e : entries) listed.push_back(std::move(e.value));
  const std::size_t count = listed.size();
  return ok_result({{"count", count},
                    {"entries", std::move(listed)},
                    {"mount", resolved->containing_mount.path},
                    {"path", internal::path_text(real)},
                    {"truncated", truncated}});
}

// Kind and size are taken from the opened descriptor before a byte is read; the image branch then
// refuses what is over its cap, while the text branch cuts it.
Json h_fs_read(const Json& args) {
  const auto input = first_party_mcp::arg_str(args, "path");
  if (!input) return err_result("path_required", "fs_read needs a \"path\"");
  auto resolved = resolve(*input, false);
  if (!resolved) return std::move(resolved.error());
  const fs::path& real = resolved->real;

  // One descriptor, opened without following a link below the mount and without blocking: what
  // is measured is what is read, and a FIFO or a swapped-in link never is.
  auto opened = internal::open_beneath(fs::path(resolved->containing_mount.path), real);
  // A socket (or a device with nothing behind it) cannot be opened at all.
  if (!opened && opened.error() == ENXIO)
    return err_result("not_a_file", fmt::format("\"{}\" is not a regular file", *input));
  if (!opened) {
    return err_result("unreadable",
                      fmt::format("cannot stat \"{}\": {}", *input, internal::errno_text(opened.error())));
  }
  if (S_ISDIR(opened->st.st_mode)) {
    return err_result("not_a_file", fmt::format("\"{}\" is a folder \u2014 list it with fs_list", *input));
  }
  if (!S_ISREG(opened->st.st_mode)) {
    return err_result("not_a_file", fmt::format("\"{}\" is not a regular file", *input));
  }
  const auto size = static_cast<std::uint64_t>(opened->st.st_size);
  const std::string path = internal::path_text(real);

  if (const auto mime = image_mime(real)) {
    // Tested before reading, so an oversized image is never loaded; exactly 8388608 bytes still
    // pass.
    if (size > kReadImageCap) {
      return err_result("too_large", fmt::format("\"{}\" is {} bytes \u2014 images are capped at {} bytes",
                                                 *input, size, kReadImageCap));
    }
    // Stops at the measured size even if the file has grown since. If it shrank, fewer bytes come
    // back, which is why the answer counts the bytes read and not `size`.
    auto bytes = internal::read_up_to(opened->fd.get(), static_cast<std::size_t>(size));
    if (!bytes) {
      return err_result("unreadable",
                        fmt::format("cannot read \"{}\": {}", *input, internal::errno_text(bytes.error())));
    }
    const std::size_t read = bytes->size();
    return ok_result({{"base64", hash::base64_encode(std::string_view(*bytes))},
                      {"bytes", read},
                      {"kind", "image"},
                      {"mime", std::string(*mime)},
                      {"path", path}});
  }

  // The one byte beyond the cap tells a full read from a cut one: 262144 bytes in the file give
  // `truncated` false, 262145 give true and the extra byte is dropped.
  auto kept = internal::read_up_to(opened->fd.get(), kReadTextCap + 1);
  if (!kept) {
    return err_result("unreadable", fmt::format("cannot read \"{}\": {}", *input, internal::errno_text(kept.error())));
  }
  const bool truncated = kept->size() > kReadTextCap;
  if (truncated) kept->resize(kReadTextCap);
  // NUL is valid UTF-8, so the check below would let such a file through as text.
  if (internal::has_nul(*kept, internal::kNulWindow)) {
    return err_result("binary_file", fmt::format("\"{}\" looks binary ({} bytes) \u2014 fs_read only reads text "
                                                 "and images",
                                                 *input, size));
  }
  // The cap can split a character. If the first byte of a two-byte "é" is byte 262144, the text
  // shrinks to 262143 bytes and is still answered. The same broken ending in a file that was not
  // cut is refused.
  if (!text::is_valid_utf8(*kept)) {
    const auto cut = truncated ? internal::valid_before_cut_character(*kept) : std::nullopt;
    if (!cut) {
      return err_result("not_text",
                        fmt::format("\"{}\" is not valid UTF-8 \u2014 fs_read only reads text and images", *input));
    }
    kept->resize(*cut);
  }
  // `bytes` is the size of the whole file, so with `truncated` set it exceeds the length of
  // `text`.
  return ok_result({{"bytes", size}, {"kind", "text"}, {"path", path}, {"text", std::move(*kept)},
                    {"truncated", truncated}});
}

first_party_mcp::HandlerFamilyTable handlers() {
  using first_party_mcp::HandlerInput;
  // Adapts a plain handler to the table's signature. The pointer is captured by value because the
  // returned lambda outlives this call; a call without arguments is handled as an empty object.
  auto with_arguments = [](Json (*handler)(const Json&)) {
    return [handler](const HandlerInput& in) -> std::expected<Json, AppError> {
      static const Json kEmpty = Json::object();
      return handler(in.arguments ? *in.arguments : kEmpty);
    };
  };
  first_party_mcp::HandlerFamilyTable table;
  table["h_fs_list"] = with_arguments(&h_fs_list);
  table["h_fs_read"] = with_arguments(&h_fs_read);
  table["h_fs_search"] = with_arguments(&h_fs_search);
  table["h_fs_write"] = with_arguments(&h_fs_write);
  return table;
}

}  // namespace zorv::first_party_fs
