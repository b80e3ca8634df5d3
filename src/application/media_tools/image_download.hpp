#pragma once
// An image at an http(s) address the user pasted, downloaded into a chat scope's image folder.
// The address is fetched through the guarded public fetch under download_policy(): no hop (the
// first request or any redirect) reaches a loopback, private, link-local or other non-public
// address. No state; blocking, any thread but the event loop. Failures throw AppError: Config
// for an address that is no web address and for a body over the limit, Network for a refused
// address, the transport, a refused status or an empty body, and the intake's errors
// (workspace::save_image) unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::image_download {

// The largest body kept: exactly this many bytes are still accepted; a declared Content-Length
// above it is refused before any body byte is read.
inline constexpr std::uint64_t kDownloadMaxBytes = 41943040;
inline constexpr std::chrono::milliseconds kDownloadTimeout{30000};
inline constexpr std::string_view kTooLarge = "Image is too large to import";

// Downloads the image at `url` (white space trimmed; http or https in any letter case) with no
// credentials under one 30 s deadline for all hops and the body, and stores it with
// workspace::save_image in `scope_id` under media_import::download_file_name. Answers the
// stored path.
std::string download_image(std::string_view scope_id, std::string_view url,
                           std::optional<std::string_view> hint);

// Test hook: the deadline of download_image (nullopt restores the 30 s).
void set_download_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace zorv::image_download
