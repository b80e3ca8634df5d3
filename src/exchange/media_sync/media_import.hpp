#pragma once
// Images brought into a chat scope from the network: an image at an http(s) address the user
// pasted (download_image), and the naming rule of downloaded bytes (download_file_name).
// No state; any thread. Failures throw AppError: Config for an address that is no web address
// and for a body over the limit, Network for the transport, a refused status or an empty body,
// and the intake's errors (workspace::save_image) unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::media_import {

// The largest body download_image keeps: exactly this many bytes are still accepted.
inline constexpr std::size_t kDownloadMaxBytes = 41943040;
inline constexpr std::chrono::milliseconds kDownloadTimeout{30000};

// The extension a content type gives ("image/jpeg; q=1" -> "jpg"): the value up to its first
// ';', trimmed, ASCII lower-cased, looked up among jpeg, jpg, png, gif, webp and avif.
std::optional<std::string> content_type_extension(std::string_view content_type);

// True when a Content-Type value holds only visible ASCII (0x20 to 0x7E) and tabs.
bool usable_content_type(std::string_view value);

// The stored name of downloaded bytes: the hint sanitised when that leaves something, else the
// URL's last path segment (query and fragment cut) sanitised, else "download-" and 8 hex digits
// of a fresh UUID; then the content type's extension appended when the name has none. Never
// empty, never fails. Sanitising: every character other than an ASCII letter or digit, '_', '-'
// or '.' becomes one '-', then '-' and '.' are stripped from both ends; case is kept.
std::string download_file_name(std::string_view url, std::optional<std::string_view> hint,
                               std::optional<std::string_view> content_type);

// Downloads the image at `url` (white space trimmed; http or https in any letter case) with no
// credentials and a 30 s total time-out, reads at most kDownloadMaxBytes of its body and stores
// it with workspace::save_image in `scope_id` under download_file_name. Answers the stored path.
std::string download_image(std::string_view scope_id, std::string_view url,
                           std::optional<std::string_view> hint);

// Test hook: the total time-out of download_image's client (nullopt restores the 30 s).
void set_download_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace zorv::media_import
