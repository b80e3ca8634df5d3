#include "web/page_reader.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/url.hpp"
#include "web/html_text.hpp"
#include "web/page_fetch.hpp"

namespace zorv::web {
namespace {
constexpr std::chrono::seconds kReadPageLimit{12};
}

std::expected<std::string, std::string> normalize_url(std::string_view address,
                                                      const AddressPolicy& policy) {
  std::string_view trimmed = text::trim(address);
  if (trimmed.empty()) return std::unexpected(std::string("url is required"));
  auto parsed = parse_remote_url(trimmed);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto valid = validate_public_url(*parsed, policy); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> read_page(std::string_view address,
                                                  const CancelToken& cancel,
                                                  const AddressPolicy& policy) {
  auto normalized = normalize_url(address, policy);
  if (!normalized) return normalized;
  const std::string& u = *normalized;

  CancelSource limit = CancelSource::with_timeout(cancel, kReadPageLimit);
  Page page = fetch_page(u, limit.token(), policy);
  if (limit.token().is_cancelled()) {
    if (cancel.is_cancelled()) {
      return std::unexpected(fmt::format("{}: {}", u, cancel_reason_text(cancel.reason())));
    }
    return std::unexpected(fmt::format("reading {} timed out after {}s", u, kReadPageLimit.count()));
  }
  if (page.error) return std::unexpected(fmt::format("{}: {}", u, *page.error));
  if (text::trim(page.body).empty()) return std::unexpected(fmt::format("{}: empty response", u));
  std::string body_text = html_to_text(page.body);
  if (body_text.empty()) return std::unexpected(fmt::format("{}: no readable text", u));
  std::string out;
  if (auto title = extract_title(page.body)) out = fmt::format("Title: {}\n", *title);
  out += fmt::format("URL: {}\n\n", u);
  out += body_text;
  return out;
}

}  // namespace zorv::web
