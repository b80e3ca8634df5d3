/*
 * Looks for a picture on a client's web site and stores it when the client has none. A registry
 * lookup comes before any network request, and the downloaded bytes must pass type, size, header
 * and thumbnail checks before they are written. The downloads run without the client's lock or an
 * account write held, so the account generation and the missing picture are checked again once the
 * lock is taken. A stage that cannot go on returns false, which the background task turns into a
 * debug message.
 */
#include "brand_analyzer/client_picture.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <span>
#include <utility>

#include <spdlog/spdlog.h>

#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/brand_scrape.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "core/image_header.hpp"
#include "core/log.hpp"
#include "memory/distill_lock.hpp"
#include "platform/image_tool.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/clients.hpp"
#include "store/account_boundary.hpp"
#include "web/page_fetch.hpp"

namespace zorv::brand_analyzer {

namespace {

// These limits apply to the image request alone; the page fetch is not given them.
constexpr std::chrono::milliseconds kPictureTotal{18'000};
constexpr std::chrono::milliseconds kPictureConnect{8'000};

// Ties a declared content type to the extension used for the stored file and to the format the
// bytes' own header must show.
struct PictureType {
  std::string_view prefix;
  std::string_view extension;
  image_header::ImageFormat format;
};

// Matching by prefix lets parameters through, as in "image/png; charset=binary". The comparison is
// case-sensitive, so "Image/PNG" finds no entry.
constexpr std::array<PictureType, 4> kPictureTypes = {{
    {"image/png", "png", image_header::ImageFormat::Png},
    {"image/jpeg", "jpg", image_header::ImageFormat::Jpeg},
    {"image/webp", "webp", image_header::ImageFormat::Webp},
    {"image/gif", "gif", image_header::ImageFormat::Gif},
}};

const PictureType* picture_type(std::string_view content_type) {
  // One control or non-ASCII byte anywhere refuses the whole value, even after a matching prefix;
  // a tab is allowed.
  for (char c : content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return nullptr;
  }
  for (const PictureType& type : kPictureTypes) {
    if (content_type.starts_with(type.prefix)) return &type;
  }
  return nullptr;
}

// The first check: under an account write for the generation, whether the client has a picture.
// None when the write is refused.
std::optional<bool> picture_present(std::string_view client_id, std::uint64_t generation) {
  // Held only until this function returns, so the downloads that follow do not keep an account
  // write open.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::nullopt;
  return registry::clients::find_client_picture(client_id).has_value();
}

// The store, under the client's distillation lock: the second account check, the client still in
// the active organisation, still without a picture, then the write.
bool store_picture(std::string_view client_id, std::uint64_t generation,
                   std::string_view extension, const std::string& bytes) {
  // Stays in scope to the end of the function, so the checks and the store happen under the same
  // account write.
  auto write = account_boundary::begin_write(generation);
  if (!write) return false;
  try {
    (void)require_active_client_dir(client_id);
    // Another writer may have set a picture during the download, which ran without the lock; that
    // picture is kept.
    if (registry::clients::has_client_picture(client_id)) return false;
    // The name comes from the type table and never from the remote address: "image/jpeg" gives
    // "picture.jpg".
    const std::string file_name = "picture." + std::string(extension);
    (void)registry::clients::set_client_picture(
        client_id, file_name,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    // An exception from the client check or the store ends as the same false as a refusal, with
    // its reason dropped.
    return false;
  }
  return true;
}

}  // namespace

// The view returned refers to a literal in the type table, so it stays valid after the argument is
// gone.
std::optional<std::string_view> picture_extension(std::string_view content_type) {
  const PictureType* type = picture_type(content_type);
  if (!type) return std::nullopt;
  return type->extension;
}

bool try_fetch_picture(std::string_view client_id, std::string_view website,
                       std::uint64_t generation, const CancelToken& cancel,
                       const web::AddressPolicy& policy) {
  // No value means the account write was refused, true means there is a picture already; both end
  // here before any request.
  const std::optional<bool> present = picture_present(client_id, generation);
  if (!present || *present) return false;

  const web::Page page = web::fetch_page(normalize_site_url(website), cancel, policy);
  if (!page.usable()) return false;
  const std::optional<std::string> raw = extract_meta_image(page.body);
  if (!raw) return false;
  // Relative links are resolved against the address the page carries, not the website as typed,
  // and from the root: "img/a.png" on a page under "/shop" gives "/img/a.png".
  const std::optional<std::string> image_url = resolve_url(page.url, *raw);
  if (!image_url) return false;

  // The image address comes from page content and may name another host, so it goes through the
  // same address policy as the page.
  auto got = web::public_get(*image_url, {}, kPictureTotal, kPictureConnect, cancel, policy);
  if (!got) return false;
  if (got->response.status() >= 400) return false;
  const std::optional<std::string_view> content_type = got->response.header("Content-Type");
  if (!content_type) return false;
  const PictureType* type = picture_type(*content_type);
  if (!type) return false;
  const std::string_view extension = type->extension;
  const image_header::ImageFormat declared = type->format;
  // The response is moved away here, so its headers have to be read before this line. The
  // extension and format kept from them come from the static table and stay valid.
  auto bytes = web::response_bytes_limited(std::move(got->response), kPictureMaxBytes);
  if (!bytes || bytes->size() < kPictureMinBytes) return false;
  // The header is only a claim: bytes of another kind (an error page served as an image) are
  // never stored under an image name.
  const auto header = image_header::read_image_header(std::string_view(*bytes));
  if (!header || header->format != declared) return false;
  // A picture the decoder's limits refuse could never be shown or measured.
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (image_tool::thumbnail_refusal(std::span<const std::uint8_t>(first, bytes->size()), extension,
                                    image_tool::ThumbnailLimits{})) {
    return false;
  }

  // Taken only after the slow downloads, so other holders do not wait for them. Cancellation can
  // end the wait without the lock, hence the test below; the holder then lives past the store.
  memory::DistillHolder lock = memory::distill_lock(client_id)->acquire_until(cancel);
  if (!lock.holds()) return false;
  if (!store_picture(client_id, generation, extension, *bytes)) return false;
  log::logger(kBrandLogTarget)->info("Client picture set from {}", *image_url);
  return true;
}

void spawn_client_picture_task(const shell::AppHandle& app, std::string client_id,
                               std::string website, std::uint64_t generation,
                               const web::AddressPolicy& policy) {
  runtime::Runtime* rt = app.runtime();
  if (!rt) return;
  // Built from the runtime's shutdown token and moved into the task, so the source lives as long
  // as the fetch that uses its token. The strings and the policy are held by value too, because
  // the task can outlast this call.
  CancelSource stop(rt->shutdown_token());
  (void)rt->blocking().spawn([stop = std::move(stop), client_id = std::move(client_id),
                              website = std::move(website), generation, policy]() {
    // False also covers a client that already has a picture, so it is logged only at debug level.
    if (!try_fetch_picture(client_id, website, generation, stop.token(), policy))
      log::logger(kBrandLogTarget)->debug("No client picture lifted from {}", website);
  });
}

}  // namespace zorv::brand_analyzer
