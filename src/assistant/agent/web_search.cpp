#include "agent/web_search.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/ddg_results.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "orchestrator/tool_result.hpp"
#include "prompt/master_prompt.hpp"
#include "web/page_reader.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kWebServer = "zorv-web";
constexpr std::chrono::seconds kSearchRequestLimit{12};
constexpr std::uint32_t kGroundingCount = 8;
constexpr std::size_t kResultsPageMaxRequests = 8;

WebToolAnswer web_answer(std::string_view text, bool is_error) {
  return {orchestrator::wrap_tool_result(kWebServer, text), is_error};
}

// The trimmed string member, or none when missing, not a string or blank.
std::optional<std::string> text_argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The body up to the cap; a longer or failing body reads as none.
std::optional<std::string> capped_body(http::Response response) {
  auto body = web::collect_stream_limited(
      [&]() -> std::expected<std::optional<std::string>, std::string> {
        for (;;) {
          auto chunk = response.next_chunk(std::chrono::seconds(1));
          if (!chunk) return std::unexpected(std::move(chunk.error().text));
          if (chunk->kind == http::BodyChunk::Kind::Data) return std::optional(std::move(chunk->data));
          if (chunk->kind == http::BodyChunk::Kind::End) return std::optional<std::string>();
        }
      },
      web::kSearchBodyCap);
  if (!body) return std::nullopt;
  return std::move(*body);
}

std::string host_lower(const url::Url& u) { return text::to_ascii_lowercase(u.host()); }

}  // namespace

std::string render_grounding_hits(std::span<const web::SearchResult> hits) {
  std::vector<std::string> blocks;
  std::vector<web::SearchResult> linked;
  for (const auto& hit : hits) {
    if (!hit.url.empty()) {
      linked.push_back(hit);
      continue;
    }
    blocks.push_back(hit.snippet.empty() ? hit.title : fmt::format("{}\n{}", hit.title, hit.snippet));
  }
  if (std::string rendered = render_ddg_hits(linked); !rendered.empty()) {
    blocks.push_back(std::move(rendered));
  }
  return fmt::format("{}", fmt::join(blocks, "\n"));
}

std::optional<std::string> fetch_ddg_html(std::string_view query,
                                          const WebSearchEndpoints& endpoints,
                                          const CancelToken& cancel) {
  http::ClientOptions options;
  options.total_timeout = kSearchRequestLimit;
  options.follow_redirects = false;
  options.default_headers = {
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.5 Safari/605.1.15"},
  };
  http::Client client(std::move(options));

  auto first = url::parse(fmt::format("{}/html/?q={}", endpoints.results_page_base,
                                      urlencoding_lite(query)));
  if (!first) return std::nullopt;
  const std::string first_host = host_lower(*first);
  std::vector<url::Url> requested;
  url::Url current = *first;
  for (;;) {
    http::Request request;
    request.url = std::string(current.href());
    request.headers = {{"Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8"},
                       {"Accept-Language", "en-US,en;q=0.8"}};
    auto response = client.send(std::move(request), cancel);
    if (!response) return std::nullopt;
    requested.push_back(current);
    const int status = response->status();
    if (status >= 300 && status <= 399) {
      auto location = response->header("location");
      std::optional<url::Url> next;
      if (location) {
        if (auto parsed = url::parse(*location, current)) next = std::move(*parsed);
      }
      bool follow = next.has_value() && requested.size() < kResultsPageMaxRequests;
      if (follow && host_lower(*next) != first_host) {
        auto foreign = std::ranges::count_if(
            requested, [&](const url::Url& u) { return host_lower(u) != first_host; });
        follow = foreign <= 1;
      }
      if (follow) {
        current = std::move(*next);
        continue;
      }
    }
    if (status < 200 || status > 299) return std::nullopt;
    auto body = capped_body(std::move(*response));
    if (!body || text::trim(*body).empty()) return std::nullopt;
    return body;
  }
}

WebToolAnswer run_web_search(const Json& arguments, const std::optional<std::string>& turn_key,
                             const WebSearchServices& services, const CancelToken& cancel) {
  auto query = text_argument(arguments, "query");
  if (!query) return web_answer("Error: query is required.", true);
  if (auto guidance = master_prompt::local_zorv_search_guidance(*query)) return web_answer(*guidance, false);

  const web::GroundingCtx providers = services.providers(turn_key.value_or(std::string()));
  if (providers.any()) {
    auto grounded = services.search(*query, providers, services.endpoints.openrouter_base,
                                    services.endpoints.brave_base, kGroundingCount, cancel);
    if (grounded) {
      if (grounded->empty()) {
        return web_answer(fmt::format("No grounded results for {}.", text::debug_quote(*query)), false);
      }
      return web_answer(render_grounding_hits(*grounded), false);
    }
    if (grounded.error().kind != web::GroundingError::Kind::NotConfigured) {
      log::logger("zorv_lib::orchestrator")
          ->info("web grounding failed ({}); using the DuckDuckGo path", grounded.error().display());
    }
  }

  http::ClientOptions options;
  options.total_timeout = kSearchRequestLimit;
  http::Client client(std::move(options));
  http::Request request;
  request.url = fmt::format("{}?q={}&format=json&no_html=1&skip_disambig=1",
                            services.endpoints.instant_answer_url, urlencoding_lite(*query));
  request.headers = {{"User-Agent", "Zorv/1.0 (desktop; web_search)"}};
  auto response = client.send(std::move(request), cancel);
  if (!response) return web_answer(fmt::format("Error reaching search: {}", response.error().text), true);
  const std::string instant = capped_body(std::move(*response)).value_or(std::string());

  if (auto parts = ddg_instant_parts(instant); parts && !parts->empty()) {
    return web_answer(fmt::format("{}", fmt::join(*parts, "\n")), false);
  }
  if (auto page = fetch_ddg_html(*query, services.endpoints, cancel)) {
    auto hits = parse_ddg_html(*page, services.endpoints.redirect_host);
    if (!hits.empty()) return web_answer(render_ddg_hits(hits), false);
  }
  return web_answer(summarize_ddg(instant, *query), false);
}

WebToolAnswer run_read_page(const Json& arguments, const WebSearchServices& services,
                            const CancelToken& cancel) {
  auto address = text_argument(arguments, "url");
  if (!address) return web_answer("Error: url is required.", true);
  auto page = web::read_page(*address, cancel, services.page_policy);
  if (!page) return web_answer(fmt::format("Error: {}", page.error()), true);
  return web_answer(*page, false);
}

}  // namespace zorv::agent
