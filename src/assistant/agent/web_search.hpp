#pragma once
// The two web tools that live in the application itself: web search (grounding providers first,
// else the keyless service's instant answers and results page) and page reading. Each answers a
// text wrapped as a result of the "zorv-web" server, and whether it is an error. Blocking, on the
// tool call's task; the cancel token ends pending requests at once. Nothing is shared between
// calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "web/grounding.hpp"
#include "web/public_fetch.hpp"
#include "web/search_result.hpp"

namespace zorv::agent {

// The outside services' addresses: the public endpoints unless a test points them elsewhere.
struct WebSearchEndpoints {
  std::string instant_answer_url = "https://api.duckduckgo.com/";
  std::string results_page_base = "https://html.duckduckgo.com";  // "/html/?q=…" is appended
  std::string redirect_host = "duckduckgo.com";  // host of the results page's redirect links
  std::string openrouter_base = "https://openrouter.ai";
  std::string brave_base = "https://api.search.brave.com";
};

struct WebSearchServices {
  WebSearchEndpoints endpoints;
  std::function<web::GroundingCtx(std::string_view turn_key)> providers = &web::available_ctx;
  web::GroundingSearch search = &web::search_in;
  web::AddressPolicy page_policy = web::public_address_policy();
};

struct WebToolAnswer {
  std::string text;  // wrapped for the model
  bool is_error = false;
  friend bool operator==(const WebToolAnswer&, const WebToolAnswer&) = default;
};

WebToolAnswer run_web_search(const nlohmann::json& arguments,
                             const std::optional<std::string>& turn_key,
                             const WebSearchServices& services = {},
                             const CancelToken& cancel = CancelToken::never());

WebToolAnswer run_read_page(const nlohmann::json& arguments,
                            const WebSearchServices& services = {},
                            const CancelToken& cancel = CancelToken::never());

// The results page for `query`, or none (unreachable, not 2xx, longer than 2 MiB, blank). Redirects
// on the page's own host are followed; at most two redirects leave it, and at most 8 requests are
// made.
std::optional<std::string> fetch_ddg_html(std::string_view query,
                                          const WebSearchEndpoints& endpoints = {},
                                          const CancelToken& cancel = CancelToken::never());

// URL-less hits first, each as its title and snippet; then the linked ones as results-page hits.
std::string render_grounding_hits(std::span<const web::SearchResult> hits);

}  // namespace zorv::agent
