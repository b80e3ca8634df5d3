/*
 * Fetches a file from a web address and stores it in a project. h_upload_asset checks the
 * arguments and the project under a first account write, lets that write end before the slow
 * download, then opens a second one with the same generation and checks the project again before
 * storing. In between, download_upload enforces the size cap and derive_upload_name picks a file
 * name. Images are saved from memory; other kinds pass through a temporary file. A cancelled
 * download throws Cancelled, while download and storage failures travel as AppError values until
 * h_upload_asset throws them.
 */
#include "media_tools/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "web/public_fetch.hpp"
#include "workspace/images.hpp"

namespace zorv::first_party_mcp {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::chrono::seconds kDownloadTotal{120};
constexpr std::chrono::seconds kDownloadConnect{15};

struct MediaExtension {
  std::string_view media_type;
  std::string_view extension;
};
// Media types with no row, image/png among them, take the extension of the requested kind.
constexpr std::array<MediaExtension, 8> kMediaExtensions = {{
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/avif", "avif"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"audio/wav", "wav"},
    {"audio/mpeg", "mp3"},
}};

std::string_view kind_extension(std::string_view kind) {
  if (kind == "video") return "mp4";
  if (kind == "audio") return "mp3";
  return "png";
}

// Holds the test override of the address policy; empty means the public default. The mutex covers
// both reading and replacing it.
struct PolicySlot {
  std::mutex mu;
  std::optional<web::AddressPolicy> policy;
};

PolicySlot& policy_slot() {
  static PolicySlot slot;
  return slot;
}

// A header value that is only visible ASCII and tabs, cut at its first ";" and trimmed.
std::optional<std::string> media_type_of(const http::Response& response) {
  const auto value = response.header("content-type");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  const std::string_view head = value->substr(0, value->find(';'));
  return std::string(text::trim(head));
}

// A Content-Length above the cap (one too large to count is above it too).
bool declares_more_than(const http::Response& response, std::uint64_t cap) {
  const auto declared = response.header("content-length");
  if (!declared) return false;
  const std::string_view digits = text::trim(*declared);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // A number too large for 64 bits still counts as above the cap; a missing or unreadable length
  // gives false and leaves the cap to the limited read.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc{} && end == digits.data() + digits.size() && length > cap;
}

// The reason is appended as it stands, so callers bring their own separator: " (HTTP 404)" gives
// "upload download failed (HTTP 404)".
AppError download_failed(std::string reason) {
  return AppError(app_error::Stream{"upload download failed" + std::move(reason)});
}

// A private file in the system's temporary folder, removed when this goes.
class TempFile {
 public:
  static std::expected<TempFile, AppError> write(std::string_view bytes) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(AppError::from_error_code(ec));
    std::string pattern = (dir / "zorv-upload-XXXXXX").string();
    // mkstemp replaces the X's in pattern itself, so the path may be taken from pattern only
    // afterwards.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::unexpected(AppError::from_errno(errno));
    // Takes ownership before the first write, so that each later error return also deletes the
    // file.
    TempFile file{fs::path(pattern)};
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(AppError::from_errno(err));
      }
      written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) return std::unexpected(AppError::from_errno(errno));
    return file;
  }

  // Leaves the source with an empty path, which its destructor skips, so only the last owner
  // removes the file.
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (path_.empty()) return;
    // The error_code form keeps the destructor from throwing when the removal fails.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

account_boundary::AccountWrite open_write(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

}  // namespace

std::string derive_upload_name(std::string_view url, const std::optional<std::string>& media_type,
                               std::string_view kind) {
  // Query and fragment are cut first, so a slash or dot in them cannot be taken for part of the
  // name: "/a/cat.jpg?v=1.2" gives "cat.jpg".
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  const std::string_view last =
      text::trim(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const std::size_t dot = last.rfind('.');
  // A leading dot alone is no extension, so ".cache" falls through to the made-up name, which for
  // image/webp is "upload.webp".
  if (!last.empty() && dot != std::string_view::npos && dot > 0) return std::string(last);

  std::string_view extension = kind_extension(kind);
  if (media_type) {
    for (const MediaExtension& row : kMediaExtensions) {
      if (row.media_type == *media_type) {
        extension = row.extension;
        break;
      }
    }
  }
  return "upload." + std::string(extension);
}

std::expected<StoredUpload, AppError> intake_upload(std::string_view project_id,
                                                    std::string_view name,
                                                    std::string_view bytes,
                                                    std::string_view kind) {
  auto stored = [&]() -> std::expected<std::string, AppError> {
    if (kind == "image") return workspace::save_image(project_id, name, bytes);
    // The temporary file lives until the lambda returns, so it exists for the whole save and is
    // removed straight after, whether the save worked or not.
    auto temp = TempFile::write(bytes);
    if (!temp) return std::unexpected(std::move(temp.error()));
    return workspace::save_media_file_from_path(project_id, temp->path(), name);
  }();
  if (!stored) return std::unexpected(std::move(stored.error()));
  const fs::path path(*stored);
  std::string stored_name =
      path.has_filename() ? text::from_utf8_lossy(path.filename().native()) : std::string(name);
  return StoredUpload{std::move(stored_name), std::move(*stored)};
}

std::expected<DownloadedFile, AppError> download_upload(std::string_view url,
                                                        const CancelToken& cancel,
                                                        std::uint64_t cap) {
  const web::AddressPolicy policy = download_policy();
  auto got = web::public_get(url, {}, kDownloadTotal, kDownloadConnect, cancel, policy);
  if (!got) {
    // A transfer its token ended fails like any other: the caller's stop wins.
    if (cancel.is_cancelled()) throw Cancelled(cancel.reason());
    return std::unexpected(download_failed(": " + got.error()));
  }
  http::Response& response = got->response;
  const int status = response.status();
  if (status >= 400) return std::unexpected(download_failed(" (HTTP " + std::to_string(status) + ")"));

  DownloadedFile file;
  file.media_type = media_type_of(response);
  // Refuses early by the declared length; the limited read below still applies, since the header
  // may be absent or too low.
  if (declares_more_than(response, cap)) {
    return std::unexpected(AppError::client(400, std::string(kUploadTooLarge)));
  }
  auto body = web::response_bytes_limited(std::move(response), cap);
  if (!body) {
    // The size limit is recognised by the word "exceeded" in the error text, so this branch
    // depends on the wording response_bytes_limited uses.
    if (body.error().find("exceeded") != std::string::npos) {
      return std::unexpected(AppError::client(400, std::string(kUploadTooLarge)));
    }
    if (cancel.is_cancelled()) throw Cancelled(cancel.reason());
    return std::unexpected(download_failed(": " + body.error()));
  }
  file.bytes = std::move(*body);
  return file;
}

Json h_upload_asset(const Json& args, std::uint64_t expected_generation, const CancelToken& cancel) {
  std::string url;
  std::string project_id;
  std::string kind = "image";
  {
    // Scoped so that the account write ends before a download that may take up to two minutes; the
    // values needed later are declared outside the block.
    auto write = open_write(expected_generation);
    const auto url_arg = arg_str(args, "url");
    if (!url_arg) throw AppError::client(400, "upload_asset requires url.");
    url = *url_arg;
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      throw AppError::client(400, "upload_asset only fetches http(s) URLs (got \"" + url + "\").");
    }
    project_id = resolve_project(args);
    (void)registry::require_project_in_active_org(project_id);
    if (const auto type = arg_str(args, "type")) kind = text::to_lower(*type);
  }

  auto downloaded = download_upload(url, cancel);
  if (!downloaded) throw std::move(downloaded.error());
  const std::string name = derive_upload_name(url, downloaded->media_type, kind);

  // The account or project may have changed during the download, so both are checked again,
  // against the generation the call came with and not a fresh one.
  auto write = open_write(expected_generation);
  (void)registry::require_project_in_active_org(project_id);
  auto stored = intake_upload(project_id, name, downloaded->bytes, kind);
  if (!stored) throw std::move(stored.error());
  Json out = Json::object();
  out["bytes"] = downloaded->bytes.size();
  out["path"] = stored->path;
  out["projectId"] = project_id;
  out["savedAs"] = stored->name;
  out["type"] = kind;
  return out;
}

// Returns a copy made under the lock, so a running download keeps its policy even if the override
// changes.
web::AddressPolicy download_policy() {
  PolicySlot& slot = policy_slot();
  std::lock_guard lock(slot.mu);
  return slot.policy ? *slot.policy : web::public_address_policy();
}

// Passing nothing restores the public default.
void set_download_policy_for_test(std::optional<web::AddressPolicy> policy) {
  PolicySlot& slot = policy_slot();
  std::lock_guard lock(slot.mu);
  slot.policy = std::move(policy);
}

}  // namespace zorv::first_party_mcp
