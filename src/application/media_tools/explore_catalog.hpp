#pragma once
// The hosted Explore catalog (the wall of reference images the maker's service publishes) as the
// agent reads it: the anonymous client of its JSON paths and of its tile images, the compact tile
// the model sees, and the four zorv-media tools explore_get, explore_deal, explore_search and
// explore_send_to_board. Not the local inspiration vault.
//
// Threads: blocking, on the caller's thread (the dispatcher's blocking pool). Every catalog
// request builds and drops its own HTTP client; nothing is shared or kept between calls. The
// handlers hold an account-boundary write only around their local reads and writes, never while
// the service or a tile host is contacted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::first_party_mcp::explore_catalog {

inline constexpr std::uint64_t kCatalogBodyCap = 4'194'304;  // 4 MiB
inline constexpr std::uint64_t kTileBodyCap = 41'943'040;    // 40 MiB
inline constexpr std::size_t kErrorTextChars = 240;
inline constexpr std::size_t kDealItems = 48;
inline constexpr std::size_t kMaxSendItems = 24;

// GET of `base` (every trailing "/" removed) followed by `path` (which starts with "/" and
// carries its query), with no credentials and 30 seconds in all. 2xx: the body as JSON. Errors:
// Network "explore catalog: …" (not sent, no head), "explore catalog body refused: …" (over
// kCatalogBodyCap or a broken stream), "explore catalog JSON: …"; any other status is Client of
// that status with the body's first 240 characters, or "explore catalog HTTP <status>" for an
// empty body. Blocks until the answer is in (or the token ends it).
[[nodiscard]] std::expected<nlohmann::json, AppError> catalog_get_async(
    std::string_view base, std::string_view path, const CancelToken& cancel = CancelToken::never());

// A tile's image bytes through web::public_get (30 s in all, at most 8 s to connect, the policy
// of download_policy()): Network "explore tile: …" (refused or failed), "explore tile HTTP
// <status>" for a status outside 2xx (its body is never read), "explore tile body refused: …",
// "explore tile was empty". A cancelled token throws Cancelled.
[[nodiscard]] std::expected<std::string, AppError> download_tile(
    std::string_view url, const CancelToken& cancel = CancelToken::never());

// The trimmed text under `first`, else under `second`; a non-string or blank value counts as
// absent. The view points into `value`.
std::optional<std::string_view> first_text(const nlohmann::json& value, std::string_view first,
                                           std::string_view second);

// The compact tile of a catalog record: "caption", "category", "cdnUrl", "colorHex", "height",
// "id", "sourceAuthor", "sourcePlatform", "tags", "thumbUrl", "width", null where the record
// gives nothing; the two addresses fall back on each other.
nlohmann::json compact_item(const nlohmann::json& record);

// compact_item of the first `limit` elements of the page's "items" array; Network "explore
// catalog response: expected an items array" without one.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, AppError> page_items(
    const nlohmann::json& page, std::size_t limit);

// Form encoding, byte by byte: ASCII letters, digits and "-._~" kept, space as "+", every other
// byte "%XX" (upper-case hexadecimal).
std::string encode_query(std::string_view text);

// The distinct tile ids of explore_send_to_board's "itemIds": strings trimmed, blanks and
// repeats dropped, first appearance kept. Client 400 "too_many_items: …" when a 25th distinct id
// comes. Other element types are ignored.
std::vector<std::string> plan_item_ids(const nlohmann::json& args);

// The tools. Each throws AppError; `expected_generation` is the turn's account generation.
nlohmann::json h_explore_get(const nlohmann::json& args, std::uint64_t expected_generation,
                             const CancelToken& cancel = CancelToken::never());
nlohmann::json h_explore_deal(const nlohmann::json& args, std::uint64_t expected_generation,
                              const CancelToken& cancel = CancelToken::never());
nlohmann::json h_explore_search(const nlohmann::json& args, std::uint64_t expected_generation,
                                const CancelToken& cancel = CancelToken::never());
// Reads, downloads and stores each tile (tagged "explore" with its caption) one after another,
// then places every stored image in one board write inside the frame "References". Tiles that
// fail are skipped with a reason; Client 422 "no_tiles_placed: …" when none was placed (stored
// images stay). An error of a save that mentions the account ends the call at once.
nlohmann::json h_explore_send_to_board(const nlohmann::json& args,
                                       std::uint64_t expected_generation,
                                       const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::first_party_mcp::explore_catalog
