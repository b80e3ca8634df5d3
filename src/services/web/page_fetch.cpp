#include "web/page_fetch.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "chat/retry.hpp"
#include "core/text.hpp"

namespace zorv::web {
namespace {

constexpr int kPageAttempts = 3;
constexpr std::chrono::milliseconds kPageTotal{18'000};
constexpr std::chrono::milliseconds kPageConnect{8'000};

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

bool Page::usable() const { return status >= 200 && status <= 399 && !is_blank(body); }

http::Headers request_headers() {
  return {
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.5 Safari/605.1.15"},
      {"Accept", "text/html,application/json;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.8"},
  };
}

Page fetch_page(std::string_view address, const CancelToken& cancel, const AddressPolicy& policy) {
  Page page{std::string(address), {}, std::string("no attempt"), 0};
  const http::Headers headers = request_headers();
  for (int attempt = 0; attempt < kPageAttempts; ++attempt) {
    if (attempt > 0) {
      auto wait = std::chrono::milliseconds(retry::wait_with_jitter_ms(static_cast<std::uint32_t>(attempt - 1)));
      if (cancel.wait_for(wait) != CancelReason::None) return page;
    }
    if (cancel.is_cancelled()) return page;
    auto got = public_get(address, headers, kPageTotal, kPageConnect, cancel, policy);
    if (!got) {
      page = Page{std::string(address), {}, std::move(got.error()), 0};
      continue;
    }
    const auto status = static_cast<std::uint16_t>(got->response.status());
    std::string final_url = std::move(got->final_url);
    auto body = response_bytes_limited(std::move(got->response), kPageBodyCap);
    if (!body) {
      return Page{std::move(final_url), {}, fmt::format("page body refused: {}", body.error()), status};
    }
    page.url = std::move(final_url);
    page.body = text::from_utf8_lossy(*body);
    page.status = status;
    page.error = status >= 200 && status <= 399 ? std::nullopt
                                                : std::optional(fmt::format("HTTP {}", status));
    if (page.usable()) return page;
    if (status >= 400 && status <= 499 && status != 429) return page;
  }
  return page;
}

}  // namespace zorv::web
