/*
 * Fetches a file from an allowed https host into a temporary file and hands it to the project's
 * image or media intake. frameio_download_with drives the flow: it checks the account generation,
 * the URL and the name, runs the download step, then runs the finish step and deletes the
 * temporary file. Both steps are passed in, so they can be replaced, and each has duties the
 * driver relies on. The account write is not held during the transfer; finish_frameio_download
 * begins its own before saving. The settings are the one piece of shared state, copied out under a
 * mutex.
 */
#include "frameio/frameio_download.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "net/http_text.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_file.hpp"
#include "store/fsutil_mapped.hpp"
#include "workspace/images.hpp"

namespace zorv::frameio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "frameio-download.bin";
constexpr std::string_view kTooLarge = "This Frame.io file is larger than Zorv's 10 GB download limit.";
// Counts redirects followed, not requests: five are followed, which makes six requests, and the
// sixth redirect fails.
constexpr std::uint32_t kMaxRedirects = 5;
// One wait for data, not a limit on the transfer; when it runs out, the read loop simply waits
// again.
constexpr std::chrono::milliseconds kChunkWait{1000};

// Guards config_override. Readers get a copy, so no reference to the shared value leaves the lock.
std::mutex config_mu;
std::optional<DownloadConfig> config_override;

// A longer host must have a dot right before the domain. For "frame.io" (8 bytes), "x.frame.io"
// has 10 bytes and a dot at index 1, so it matches; "myframe.io" has "y" there and does not. Only
// the host is lowercased, so the configured domains must be in lower case.
bool host_allowed(std::string_view host, const std::vector<std::string>& domains) {
  const std::string h = text::to_ascii_lowercase(host);
  for (const auto& d : domains) {
    if (h == d) return true;
    if (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

AppError stream_error(const http::HttpError& e) { return AppError(app_error::Stream{"frameio download: " + e.text}); }

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// Removes ".download-*.tmp" files older than kStaleDownloadAge; failures are ignored.
void sweep_stale(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix and suffix must stay the same as those frameio_download_with puts in its
    // temporary names, or leftovers would no longer be found.
    if (!name.starts_with(".download-") || !name.ends_with(".tmp")) continue;
    // Separate from ec, so a file that vanishes or cannot be examined is skipped without ending
    // the loop.
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto when = fs::last_write_time(it->path(), e2);
    // The age test spares the files of downloads running at the same time. A file whose time
    // cannot be read is kept as well.
    if (e2 || now - when <= kStaleDownloadAge) continue;
    fs::remove(it->path(), e2);
  }
}

// Gives nullopt for a header that is missing, blank or holds a character other than a digit, such
// as "10, 10"; the running count in download_to_temp then enforces the limit alone.
std::optional<std::uint64_t> content_length(const http::Response& r) {
  const auto v = r.header("Content-Length");
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before n * 10 + 9 could wrap. The largest n let through is 1844674407370955160, which
    // gives at most 18446744073709551609. A longer number is reported as UINT64_MAX, so it still
    // reads as too large instead of wrapping to a small value.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Takes tab and printable ASCII. A Location with raw UTF-8 or other control bytes ends the
// download before it is resolved.
bool usable_location(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const FrameioDownload& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = d.path;
  j["filename"] = d.filename;
  j["bytes"] = d.bytes;
  return j;
}

DownloadConfig download_config() {
  std::lock_guard lock(config_mu);
  return config_override.value_or(DownloadConfig{});
}

void set_download_config_for_testing(std::optional<DownloadConfig> config) {
  std::lock_guard lock(config_mu);
  config_override = std::move(config);
}

// Callers must request the returned URL, not the raw text, so that what was checked is what is
// fetched. The settings are read anew on each call, redirects included.
std::expected<url::Url, AppError> validate_download_url(std::string_view raw) {
  auto parsed = url::parse(text::trim(raw));
  if (!parsed) return std::unexpected(AppError::config("Invalid Frame.io download URL."));
  const auto cfg = download_config();
  if (parsed->scheme() != "https" || parsed->host().empty() || !host_allowed(parsed->host(), cfg.allowed_domains) ||
      !parsed->username().empty() || !parsed->password().empty()) {
    return std::unexpected(AppError::config("Refusing to download from a non-Frame.io URL."));
  }
  return std::move(*parsed);
}

// A name that breaks the rule is replaced whole, not repaired. As the fallback ends in ".bin", a
// picture called "scène.png" also loses its extension and goes to the media intake.
std::string sanitize_download_name(std::string_view name) {
  const std::string_view t = text::trim(name);
  if (t.empty() || t.size() > 180 || t.back() == ' ' || t.back() == '.') return std::string(kFallbackName);
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
    if (!ok) return std::string(kFallbackName);
  }
  if (!fsutil::safe_segment(t)) return std::string(kFallbackName);
  return std::string(t);
}

// Looks at the text after the last dot: "a.PNG" is a picture, "a.png.zip" and a name without a dot
// are not.
bool is_image_intake_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = text::to_ascii_lowercase(name.substr(dot + 1));
  for (std::string_view e : {"png", "jpg", "gif", "tif", "bmp", "jpeg", "webp", "avif", "heic", "heif", "tiff"}) {
    if (ext == e) return true;
  }
  return false;
}

std::expected<fs::path, AppError> download_folder() {
  const fs::path dir = fsutil::data_root() / ".cache" / "frameio";
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  sweep_stale(dir);
  return dir;
}

std::expected<std::uint64_t, AppError> download_to_temp(const url::Url& start, const fs::path& temp_path) {
  const auto cfg = download_config();
  http::ClientOptions opts;
  // Redirects come back as responses so that each target passes validate_download_url before it is
  // contacted.
  opts.follow_redirects = false;
  opts.connect_timeout = cfg.connect_timeout;
  opts.total_timeout = cfg.total_timeout;
  opts.host_overrides = cfg.host_overrides;
  opts.ca_file = cfg.ca_file;
  // Optional so that the constructor, which may throw, runs inside the try while the client lives
  // on after it.
  std::optional<http::Client> client;
  try {
    client.emplace(opts);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::network(e.what()));
  }
  std::uint32_t redirects = 0;
  url::Url current = start;
  // Each pass sends one request. A redirect goes round again; the other outcomes return from
  // inside the loop.
  for (;;) {
    http::Request req;
    req.method = "GET";
    req.url = std::string(current.href());
    auto sent = client->send(std::move(req));
    if (!sent) return std::unexpected(AppError::network("frameio download: " + sent.error().text));
    http::Response& resp = *sent;
    const int status = resp.status();
    if (status >= 300 && status <= 399) {
      if (++redirects > kMaxRedirects) {
        return std::unexpected(AppError::config("Frame.io download redirected too many times."));
      }
      const auto location = resp.header("Location");
      if (!location || !usable_location(*location)) {
        return std::unexpected(AppError::network("frameio download: empty redirect"));
      }
      auto resolved = url::parse(*location, current);
      if (!resolved) return std::unexpected(AppError::config("Invalid Frame.io download redirect."));
      auto next = validate_download_url(resolved->href());
      if (!next) return std::unexpected(std::move(next.error()));
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) {
      const std::string_view reason = http::reason_phrase(status);
      std::string shown = std::to_string(status);
      if (!reason.empty()) shown += " " + std::string(reason);
      return std::unexpected(
          AppError::client(static_cast<std::uint16_t>(status), "Frame.io download failed (" + shown + ")"));
    }
    // Refuses early, before a file exists. A declared size equal to the limit passes, and the
    // bytes are still counted below because the header may be absent or wrong.
    if (const auto declared = content_length(resp); declared && *declared > cfg.limit_bytes) {
      return std::unexpected(AppError::config(std::string(kTooLarge)));
    }
    auto fd = fsutil::create_new_file(temp_path, 0666);
    // Does not go through fail: no file was made here, so there is none of ours at temp_path to
    // delete.
    if (!fd) return std::unexpected(std::move(fd.error()));
    // For use once fd holds an open file. It closes the descriptor, then removes the partial file,
    // so errors after this point must return through it.
    auto fail = [&](AppError e) -> std::expected<std::uint64_t, AppError> {
      fd->reset();
      remove_quietly(temp_path);
      return std::unexpected(std::move(e));
    };
    std::uint64_t total = 0;
    for (;;) {
      auto chunk = resp.next_chunk(kChunkWait);
      if (!chunk) return fail(stream_error(chunk.error()));
      if (chunk->kind == http::BodyChunk::Kind::Timeout) continue;
      if (chunk->kind == http::BodyChunk::Kind::End) break;
      total += chunk->data.size();
      // Tested before the write, so the file never grows past the limit.
      if (total > cfg.limit_bytes) return fail(AppError::config(std::string(kTooLarge)));
      if (auto w = fsutil::write_whole(*fd, chunk->data, temp_path); !w) return fail(std::move(w.error()));
    }
    // Sync and close are both checked, since a write error may show up only there; a count is
    // returned only after both succeed.
    if (auto s = fsutil::sync_file(*fd, temp_path); !s) return fail(std::move(s.error()));
    if (const int e = fd->close()) return fail(AppError::from_errno(e));
    return total;
  }
}

std::expected<std::string, AppError> finish_frameio_download(std::string_view project_id, std::string_view file_name,
                                                             std::optional<std::string_view> image_bytes,
                                                             const fs::path& temp_path, std::uint64_t generation) {
  // The guard lives until the function returns, so the save itself runs under the account write.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  if (image_bytes) return workspace::save_image(project_id, file_name, *image_bytes);
  return workspace::save_media_file_from_path(project_id, temp_path, file_name);
}

std::expected<FrameioDownload, AppError> frameio_download_with(std::string_view project_id, std::string_view url,
                                                               std::string_view file_name, std::uint64_t generation,
                                                               const FinishStep& finish,
                                                               const DownloadStep& download) {
  {
    // Fails early if the account write cannot begin, before any traffic. The inner scope then
    // releases the guard, so a long transfer does not hold it.
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
  }
  auto parsed = validate_download_url(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::string name = sanitize_download_name(file_name);
  auto dir = download_folder();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path temp = *dir / (".download-" + ids::uuid_v4() + ".tmp");
  auto bytes = download(*parsed, temp);
  // Nothing is removed here: a download step that fails must have deleted its own file, as
  // download_to_temp does.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes == 0) {
    remove_quietly(temp);
    return std::unexpected(AppError(app_error::Stream{"Frame.io returned an empty file."}));
  }
  std::expected<std::string, AppError> saved;
  if (is_image_intake_name(name)) {
    // Mapped, not read onto the heap: a picture may be gigabytes.
    auto mapped = fsutil::MappedFile::open(temp);
    if (!mapped) {
      remove_quietly(temp);
      return std::unexpected(std::move(mapped.error()));
    }
    // The text is a view into the mapping, which ends with this block, so a finish step must not
    // keep it after returning.
    saved = finish(project_id, name, mapped->text(), temp, generation);
  } else {
    saved = finish(project_id, name, std::nullopt, temp, generation);
  }
  // Runs after the mapping is gone and before saved is examined, so success and failure both clean
  // up. If the finish step has already moved the file away, the failed unlink is ignored.
  remove_quietly(temp);
  if (!saved) return std::unexpected(std::move(saved.error()));
  const fs::path p(*saved);
  FrameioDownload out;
  out.path = *saved;
  // Taken from the saved path, as the intake may store the file under another name than the one
  // asked for. The requested name stands in when that path has no last component.
  out.filename = p.filename().empty() ? name : text::from_utf8_lossy(p.filename().native());
  out.bytes = *bytes;
  return out;
}

}  // namespace zorv::frameio
