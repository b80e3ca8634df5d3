#pragma once
// Frame.io downloads into a project: the address checked (https, a host under an allowed domain,
// no user name or password) for the first request and every redirect, which are followed here and
// at most five times; the body streamed into ".download-<uuid>.tmp" under data root/.cache/frameio
// within the download limit; and the file handed to the project's image intake (pictures) or
// media intake (everything else). No Frame.io token or header of ours goes with the request.
//
// Threads: any thread; the calls block while they transfer (pool tasks call
// runtime::declare_long_running() first). Several downloads may run at once, each with its own
// temporary file; no temporary file remains after any outcome that returns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace zorv::frameio {

struct FrameioDownload {
  std::string path;      // as the intake saved it
  std::string filename;  // its last component
  std::uint64_t bytes = 0;
};
// {"path","filename","bytes"} in that order.
nlohmann::ordered_json to_json(const FrameioDownload& d);

// The download settings: the allowed domains (a host matches one when it equals it or ends with
// "." and it), the size limit and the time-outs of each request; tests also reach their fakes
// through host overrides and a CA file.
struct DownloadConfig {
  std::vector<std::string> allowed_domains{"frame.io", "amazonaws.com", "cloudfront.net"};
  std::uint64_t limit_bytes = 10'737'418'240;
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds total_timeout{1'800'000};
  std::vector<http::HostOverride> host_overrides;
  std::optional<std::string> ca_file;
};
DownloadConfig download_config();
// Test hook: replaces the settings (none: the defaults). Set while no download runs.
void set_download_config_for_testing(std::optional<DownloadConfig> config);

// Temporary files of a download that a crash left behind are removed once older than this.
inline constexpr std::chrono::hours kStaleDownloadAge{24};

// The parsed URL when it passes the rule. Config errors "Invalid Frame.io download URL." and
// "Refusing to download from a non-Frame.io URL.".
[[nodiscard]] std::expected<url::Url, AppError> validate_download_url(std::string_view raw);
// The trimmed name when it is 1 to 180 bytes of letters, digits, space, ()-._ not ending in a
// space or dot and one safe segment; else "frameio-download.bin".
std::string sanitize_download_name(std::string_view name);
// True for the picture extensions the image intake takes (any letter case).
bool is_image_intake_name(std::string_view name);

// data root/.cache/frameio, made with its parents; stale temporary files in it are removed first.
[[nodiscard]] std::expected<std::filesystem::path, AppError> download_folder();

// The body of `url` (redirects followed and checked here) written to `temp_path`, created new at
// mode 0666, synced at the end; answers the byte count. Removes the file on every failure after
// making it.
[[nodiscard]] std::expected<std::uint64_t, AppError> download_to_temp(const url::Url& url,
                                                                      const std::filesystem::path& temp_path);

// The save step: under an account-scoped write for `generation`, the image bytes to the image
// intake, or without them the file at `temp_path` to the media intake. Answers the saved path.
[[nodiscard]] std::expected<std::string, AppError> finish_frameio_download(
    std::string_view project_id, std::string_view file_name, std::optional<std::string_view> image_bytes,
    const std::filesystem::path& temp_path, std::uint64_t generation);

using FinishStep = std::function<std::expected<std::string, AppError>(
    std::string_view, std::string_view, std::optional<std::string_view>, const std::filesystem::path&, std::uint64_t)>;
using DownloadStep =
    std::function<std::expected<std::uint64_t, AppError>(const url::Url&, const std::filesystem::path&)>;

// The whole flow with its two steps (the command passes finish_frameio_download and
// download_to_temp).
[[nodiscard]] std::expected<FrameioDownload, AppError> frameio_download_with(
    std::string_view project_id, std::string_view url, std::string_view file_name, std::uint64_t generation,
    const FinishStep& finish, const DownloadStep& download);

}  // namespace zorv::frameio
