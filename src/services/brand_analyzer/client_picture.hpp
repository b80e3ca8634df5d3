#pragma once
// zorv::brand_analyzer client picture: gives a client that has no picture the one its web site
// names for itself (og:image, twitter:image or apple-touch-icon), downloaded once through the
// guarded public fetch and stored as the client's "picture.<ext>" only while the account of the
// analysis is unchanged and the client still has none.
//
// try_fetch_picture blocks its thread for a page fetch, one download and a wait for the client's
// distillation lock; it never throws. spawn_client_picture_task runs it as a job of the
// application's blocking pool, ended by the runtime's shutdown token.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "web/public_fetch.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::brand_analyzer {

inline constexpr std::size_t kPictureMinBytes = 1'024;
inline constexpr std::size_t kPictureMaxBytes = 10'485'760;

// The picture file extension of a Content-Type value: "png", "jpg", "webp" or "gif" for a value
// starting "image/png", "image/jpeg", "image/webp" or "image/gif" (exactly so, case kept); none
// for any other type and for a value with a byte outside tab and 32 to 126.
std::optional<std::string_view> picture_extension(std::string_view content_type);

// Lifts the client's picture from its site. False, with nothing stored, when: the account write
// for `generation` is refused or the client has a picture; the home page
// (fetch_page of normalize_site_url(website)) is not usable or names no image; the download (one
// public_get without headers, 18 s overall, 8 s to connect) fails, answers 400 or above, has no
// accepted Content-Type, is refused by the body reader at kPictureMaxBytes or is shorter than
// kPictureMinBytes; the bytes are not an image of the declared format (read_image_header); the
// client's distillation lock is not had before `cancel` ends; then, under that lock and a second
// account write, the client is gone from the active organisation (require_active_client_dir),
// a picture has appeared meanwhile, or the write fails. True once "picture.<ext>" is stored
// (info "Client picture set from <image address>").
bool try_fetch_picture(std::string_view client_id, std::string_view website,
                       std::uint64_t generation, const CancelToken& cancel,
                       const web::AddressPolicy& policy = web::public_address_policy());

// Starts try_fetch_picture on the runtime's blocking pool under a child of its shutdown token and
// returns at once; a false outcome is logged at debug as "No client picture lifted from
// <website>". Nothing is started when `app` has no runtime or the pool has stopped. Any thread.
void spawn_client_picture_task(const shell::AppHandle& app, std::string client_id,
                               std::string website, std::uint64_t generation,
                               const web::AddressPolicy& policy = web::public_address_policy());

}  // namespace zorv::brand_analyzer
