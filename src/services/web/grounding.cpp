/*
 * Answers a query from the web by asking up to two providers in turn, OpenRouter and then Brave,
 * each only when GroundingCtx holds its key. search_in returns the first reply that could be
 * fetched and parsed, even one without results, and otherwise joins the failures into one error.
 * Both providers send through exchange, which checks size, status and JSON; their parsers hand
 * every linked result to push_linked, where the limit, the duplicate check and the text cleaning
 * sit. available_ctx supplies the keys, and redact_secrets goes over the failure texts before they
 * leave. Each search builds its own HTTP client, and no state is kept between calls here.
 */
#include "web/grounding.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/secret_snapshot.hpp"
#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"
#include "net/percent_encode.hpp"
#include "web/public_fetch.hpp"

namespace zorv::web {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kConnectTimeout{20};
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::size_t kErrorExcerptChars = 280;
// redact_secrets leaves shorter keys alone: replacing a string of one or two characters would
// garble unrelated words of a message.
constexpr std::size_t kMinRedactedKeyBytes = 8;
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kGroundingSystemPrompt =
    "You are the web-search grounding pass of an AI creative studio. Answer the query directly "
    "using current web sources.";

// A provider's result list, or its failure message (already redacted).
using ProviderResult = std::expected<std::vector<SearchResult>, std::string>;

// Turns blank text into an absent value, so that a Brave key present in the context is never an
// empty string.
std::optional<std::string> non_blank(std::string_view value) {
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The request paths begin with "/", so a base given with or without trailing slashes builds the
// same URL.
std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Null for a missing key and for a value that is no object, so lookups on a reply of unknown shape
// can be chained without throwing. The pointer leads into value and must not outlive it.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A missing member and one of another type both read as empty. The view points into value.
std::string_view string_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return {};
  return m->get_ref<const std::string&>();
}

// The search goes on behind the inserted text, so a replacement that contained the needle would
// not be replaced again. The needle must not be empty, or the text would grow without end;
// redact_secrets ensures that with its minimum length.
void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + with.size())) {
    text.replace(at, needle.size(), with);
  }
}

// Outside text made fit for a failure message: the keys go before the cut, so that a cut never
// leaves the start of a key behind, and the cut never splits a character.
std::string excerpt(std::string_view outside, const GroundingCtx& ctx) {
  const std::string redacted = redact_secrets(text::trim(outside), ctx);
  return text::outside_error_text(redacted, {.max = kErrorExcerptChars, .ellipsis = false});
}

// Sends the request and reads its reply as JSON; every failure text is redacted.
std::expected<Json, std::string> exchange(const http::Client& client, http::Request request,
                                          const GroundingCtx& ctx, const CancelToken& cancel) {
  // The whole message is redacted, not just the excerpts, because the transport's error text is
  // put in as it comes.
  auto failed = [&](std::string message) {
    return std::unexpected(redact_secrets(message, ctx));
  };
  auto response = client.send(std::move(request), cancel);
  if (!response) return failed(fmt::format("request failed: {}", response.error().text));
  // Taken now because the response is moved into the body reader next.
  const int status = response->status();
  std::string body;
  // The oversized case is recognised by comparing error texts, so the cap passed to the reader and
  // the one passed to body_too_large_text must stay the same.
  if (auto read = response_bytes_limited(std::move(*response), kSearchBodyCap)) {
    body = std::move(*read);
  } else if (read.error() == body_too_large_text(kSearchBodyCap) || cancel.is_cancelled()) {
    return failed(fmt::format("request failed: {}", excerpt(read.error(), ctx)));
  }
  // Any other failure while reading leaves the body empty: the status or the parser speaks.
  if (status < 200 || status > 299) {
    return failed(fmt::format("HTTP {}: {}", status, excerpt(body, ctx)));
  }
  auto parsed = zorv::json::parse_outside(body);
  if (!parsed)
    return failed(fmt::format("non-JSON response: {}", excerpt(parsed.error().message(), ctx)));
  return std::move(*parsed);
}

// ctx.openrouter_key must hold a value, as it is dereferenced unchecked; search_in tests it first.
// The result is a chat completion whose citations serve as the search results.
ProviderResult openrouter_search(const http::Client& client, std::string_view query,
                                 const GroundingCtx& ctx, std::string_view base, std::size_t limit,
                                 const CancelToken& cancel) {
  const std::string& key = *ctx.openrouter_key;
  // A key refused here ends the attempt before anything is sent, and search_in goes on to Brave if
  // it has that key.
  if (auto own = llm::require_local_openrouter_key(key); !own) {
    return std::unexpected(redact_secrets(own.error().message(), ctx));
  }
  nlohmann::ordered_json system{{"role", "system"}, {"content", kGroundingSystemPrompt}};
  nlohmann::ordered_json user{{"role", "user"}, {"content", query}};
  nlohmann::ordered_json body;
  body["model"] = llm::Provider(llm::Provider::OpenRouter).map_model(llm::kFallbackModel) +
                  std::string(llm::kOnlineSuffix);
  body["messages"] = nlohmann::ordered_json::array({std::move(system), std::move(user)});
  body["temperature"] = 0.0;
  body["stream"] = false;

  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/api/v1/chat/completions", without_trailing_slashes(base));
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", fmt::format("Bearer {}", key), true}};
  // With the replace handler, invalid UTF-8 in the query becomes U+FFFD; the default handler would
  // throw from dump.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto reply = exchange(client, std::move(request), ctx, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_openrouter_results(*reply, limit);
}

// ctx.brave_key must hold a value, which search_in tests first. The limit goes into the URL as the
// wanted count and is applied again while parsing, so a longer reply is still cut.
ProviderResult brave_search(const http::Client& client, std::string_view query,
                            const GroundingCtx& ctx, std::string_view base, std::size_t limit,
                            const CancelToken& cancel) {
  http::Request request;
  request.url = fmt::format("{}/res/v1/web/search?q={}&count={}", without_trailing_slashes(base),
                            url::percent_encode_component(query), limit);
  // Marked by hand: the token must stay out of the logs whatever the header rules say.
  request.headers = {{"Accept", "application/json"},
                     {"X-Subscription-Token", *ctx.brave_key, true}};
  auto reply = exchange(client, std::move(request), ctx, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_brave_results(*reply, limit);
}

// Takes null so that callers can pass the outcome of member straight on. Elements that are no URL
// citation are skipped one by one, without giving up the rest of the list.
void push_annotations(std::vector<SearchResult>& list, const Json* annotations, std::size_t limit) {
  if (annotations == nullptr || !annotations->is_array()) return;
  for (const Json& element : *annotations) {
    if (string_member(element, "type") != "url_citation") continue;
    const Json* citation = member(element, "url_citation");
    if (citation == nullptr || !citation->is_object()) continue;
    std::string_view snippet;
    // The first of these names that holds a string wins, even an empty one; the later names are
    // then not looked at.
    for (const char* name : {"snippet", "text", "content"}) {
      const Json* m = member(*citation, name);
      if (m != nullptr && m->is_string()) {
        snippet = m->get_ref<const std::string&>();
        break;
      }
    }
    push_linked(list, string_member(*citation, "title"), string_member(*citation, "url"), snippet,
                limit);
  }
}

// The answer text of the first choice: a string, or the `text` of each part joined by lines.
std::string first_answer(const Json& reply) {
  const Json* choices = member(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
  const Json* message = member(choices->front(), "message");
  const Json* content = message == nullptr ? nullptr : member(*message, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string joined;
  // A flag rather than a test for empty text: an empty first part still gets its line break. Parts
  // without a text string add neither text nor a break.
  bool first = true;
  for (const Json& part : *content) {
    const Json* piece = member(part, "text");
    if (piece == nullptr || !piece->is_string()) continue;
    if (!first) joined.push_back('\n');
    joined.append(piece->get_ref<const std::string&>());
    first = false;
  }
  return joined;
}

// Uses the first line that is not blank: "\r\n<b>Rain</b> today\nMore" gives "Rain today". When
// that line consists of tags alone, cleaning leaves nothing and the fixed title is used; later
// lines are not tried.
std::string answer_title(std::string_view content) {
  for (;;) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) {
      std::string cleaned = clean_text(line);
      if (cleaned.empty()) break;
      return std::string(text::cut_to_chars(cleaned, kResultTitleChars));
    }
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return "Web answer";
}

}  // namespace

// OpenRouter is offered only when the locally resolved key equals the trimmed key of the turn;
// with any other turn key the context leaves it out.
GroundingCtx available_ctx(std::string_view turn_key) {
  GroundingCtx ctx;
  const std::string_view turn = text::trim(turn_key);
  if (auto own = llm::resolve_local_openrouter_key(false); own && *own == turn) {
    ctx.openrouter_key = std::move(own);
  }
  // Both layers of the answer are tested before the double dereference. A stored key of only white
  // space counts as absent, so the environment variable is consulted next.
  if (auto stored = account::get_secret(account::kBraveSearchAccount); stored && *stored) {
    ctx.brave_key = non_blank(**stored);
  }
  if (!ctx.brave_key) {
    if (const char* env = std::getenv("BRAVE_SEARCH_API_KEY");
        env != nullptr && text::is_valid_utf8(env)) {
      ctx.brave_key = non_blank(env);
    }
  }
  return ctx;
}

std::string GroundingError::display() const {
  if (kind == Kind::NotConfigured) return "no web grounding provider configured";
  return fmt::format("web grounding failed: {}", message);
}

GroundingResult search_in(std::string_view query, const GroundingCtx& ctx,
                          std::string_view openrouter_base, std::string_view brave_base,
                          std::uint32_t count, const CancelToken& cancel) {
  const std::string_view trimmed = text::trim(query);
  // A count of 0 asks for one result, and anything above kMaxResults is lowered to it. The parsers
  // therefore get a limit of at least 1.
  const std::size_t limit = count == 0 ? 1 : std::min(count, kMaxResults);

  http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kRequestTimeout;
  // Both requests carry a key in a header, so redirects are kept to the origin that was asked.
  options.cross_origin_redirects = false;
  const http::Client client(std::move(options));

  std::vector<std::string> failures;
  if (ctx.openrouter_key) {
    auto found = openrouter_search(client, trimmed, ctx, openrouter_base, limit, cancel);
    // An empty list is a success too: Brave is asked only when OpenRouter has no key or its
    // attempt failed.
    if (found) return std::move(*found);
    failures.push_back(fmt::format("openrouter: {}", found.error()));
  }
  if (ctx.brave_key) {
    auto found = brave_search(client, trimmed, ctx, brave_base, limit, cancel);
    if (found) return std::move(*found);
    failures.push_back(fmt::format("brave: {}", found.error()));
  }
  // Each provider with a key has either returned its list or added a failure by now, so an empty
  // list means that neither key was present.
  if (failures.empty()) return std::unexpected(GroundingError{GroundingError::Kind::NotConfigured, {}});
  return std::unexpected(GroundingError{
      GroundingError::Kind::Failed, redact_secrets(fmt::format("{}", fmt::join(failures, "; ")), ctx)});
}

// The places are read in a fixed order: each choice's message, delta and own annotations, then the
// reply's annotations, then its citations. Since push_linked keeps the first result for an address
// and stops at the limit, earlier places win.
std::vector<SearchResult> parse_openrouter_results(const Json& reply, std::size_t limit) {
  std::vector<SearchResult> list;
  if (const Json* choices = member(reply, "choices"); choices != nullptr && choices->is_array()) {
    for (const Json& choice : *choices) {
      for (const char* holder : {"message", "delta"}) {
        if (const Json* m = member(choice, holder)) push_annotations(list, member(*m, "annotations"), limit);
      }
      push_annotations(list, member(choice, "annotations"), limit);
    }
  }
  push_annotations(list, member(reply, "annotations"), limit);
  if (const Json* citations = member(reply, "citations"); citations != nullptr && citations->is_array()) {
    for (const Json& citation : *citations) {
      // A bare citation has no title, so push_linked shows the address in its place.
      if (citation.is_string()) push_linked(list, "", citation.get_ref<const std::string&>(), "", limit);
    }
  }
  if (!list.empty()) return list;

  // Without any linked result, the answer text itself becomes the single result, with an empty
  // URL. No text either leaves the list empty, which still counts as success.
  const std::string content = first_answer(reply);
  const std::string cleaned = clean_text(content);
  if (cleaned.empty()) return list;
  // The title is taken from the raw content because it needs the line breaks, which clean_text has
  // already folded into spaces.
  list.push_back({answer_title(content), "", std::string(text::cut_to_chars(cleaned, kResultSnippetChars))});
  return list;
}

// A missing "web" or "results" gives an empty list, not a failure.
std::vector<SearchResult> parse_brave_results(const Json& reply, std::size_t limit) {
  std::vector<SearchResult> list;
  const Json* web = member(reply, "web");
  const Json* results = web == nullptr ? nullptr : member(*web, "results");
  if (results == nullptr || !results->is_array()) return list;
  for (const Json& result : *results) {
    push_linked(list, string_member(result, "title"), string_member(result, "url"),
                string_member(result, "description"), limit);
  }
  return list;
}

// The gate for every linked result. Only http and https addresses in lower case pass, and an
// address already listed is dropped, keeping the first title and snippet. The comparison is exact,
// so a trailing slash makes a different address.
void push_linked(std::vector<SearchResult>& list, std::string_view title, std::string_view url,
                 std::string_view snippet, std::size_t limit) {
  if (list.size() >= limit) return;
  const std::string_view address = text::trim(url);
  if (!address.starts_with("https://") && !address.starts_with("http://")) return;
  if (std::ranges::any_of(list, [&](const SearchResult& r) { return r.url == address; })) return;
  const std::string cleaned_title = clean_text(title);
  const std::string cleaned_snippet = clean_text(snippet);
  SearchResult result;
  // A title that is empty after cleaning is replaced by the address, which is not cut to the title
  // length.
  result.title = cleaned_title.empty() ? std::string(address)
                                       : std::string(text::cut_to_chars(cleaned_title, kResultTitleChars));
  result.url = std::string(address);
  result.snippet = std::string(text::cut_to_chars(cleaned_snippet, kResultSnippetChars));
  list.push_back(std::move(result));
}

// Works in two passes, tags out first and white space folded second, so blanks on both sides of a
// removed tag join into one. "<b>Rain</b>\n 5 < 7" becomes "Rain 5 < 7": a "<" followed by a space
// starts no tag.
std::string clean_text(std::string_view input) {
  // "<" and the ASCII letters are single bytes that never occur inside a multi-byte character,
  // so the tags can be found byte by byte.
  std::string kept;
  kept.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    if (input[i] == '<' && i + 1 < input.size() && (is_ascii_letter(input[i + 1]) || input[i + 1] == '/')) {
      const std::size_t close = input.find('>', i + 2);
      // A tag that is never closed drops the rest of the text. A closed one leaves no space
      // behind, so "one<br>two" becomes "onetwo".
      i = close == std::string_view::npos ? input.size() : close + 1;
      continue;
    }
    kept.push_back(input[i++]);
  }
  std::string out;
  out.reserve(kept.size());
  bool gap = false;
  for (std::size_t pos = 0; pos < kept.size();) {
    const std::size_t start = pos;
    if (text::is_white_space(text::next_code_point(kept, pos))) {
      // Set only once something has been written, which removes leading white space. A gap at the
      // end is never written out, which removes the trailing part.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.append(kept, start, pos - start);
  }
  return out;
}

// Both keys are replaced whichever provider failed, since a joined message may quote either. The
// trimmed form is searched because it also occurs within the untrimmed one.
std::string redact_secrets(std::string_view input, const GroundingCtx& ctx) {
  std::string out(input);
  for (const auto* key : {&ctx.openrouter_key, &ctx.brave_key}) {
    if (!*key) continue;
    const std::string_view trimmed = text::trim(**key);
    if (trimmed.size() >= kMinRedactedKeyBytes) replace_all(out, trimmed, kRedacted);
  }
  return out;
}

}  // namespace zorv::web
