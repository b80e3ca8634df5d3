// The OpenRouter image engine: one chat request per image of the batch, images as data URLs.
#include "imagegen/cloud_engines.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "imagegen/internal/cloud_http.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"
#include "workspace/image_read.hpp"

namespace zorv::imagegen {

namespace {

using internal::stream_failure;

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained over a reply of any shape. The pointer refers into `j` and lasts only as long as `j`
// does.
const nlohmann::json* or_find(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const nlohmann::json* or_message(const nlohmann::json& reply) {
  const nlohmann::json* choices = or_find(reply, "choices");
  // The empty check has to come before front(), which is undefined on an empty array. Later
  // choices are not looked at.
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return or_find(choices->front(), "message");
}

// The body is written by hand around the content parts, which may hold megabytes of data URLs:
// they are serialised once per render rather than copied into a fresh document per request.
std::string openrouter_body(std::string_view model, const std::string& content_json) {
  std::string body;
  // The fixed text comes to 105 characters and the quotes round the model to two more, so 160
  // leaves about 50 for escapes in the model name before the string has to grow.
  body.reserve(content_json.size() + model.size() + 160);
  body += R"({"messages":[{"content":)";
  body += content_json;
  body += R"(,"role":"user"}],"modalities":["image","text"],"model":)";
  // The model goes through the JSON writer so that a quote or backslash in it is escaped.
  // `content_json` is pasted in as it stands and must already be valid JSON.
  body += json::dump_compact(nlohmann::json(std::string(model)));
  body += R"(,"usage":{"include":true}})";
  return body;
}

}  // namespace

OpenRouterImages openrouter_call_once(std::string_view key, std::string_view model,
                                      const nlohmann::json& content_parts,
                                      const http::Client& client, std::uint32_t index,
                                      const CancelToken& cancel) {
  // The key and the destination are checked before the Authorization header is built, so a refused
  // key or address ends the call with nothing sent.
  if (auto ok = llm::require_local_openrouter_key(key); !ok) throw std::move(ok.error());
  auto url = llm::Provider(llm::Provider::OpenRouter).chat_url();
  if (!url) throw std::move(url.error());
  internal::require_keyed_destination(*url, "OpenRouter");

  http::Request req{.method = "POST", .url = std::move(*url)};
  req.headers = {{"Authorization", fmt::format("Bearer {}", key), true},
                 {"HTTP-Referer", std::string(llm::kHttpReferer)},
                 {"X-Title", std::string(llm::kAppTitle)},
                 {"Content-Type", "application/json"}};
  req.body = openrouter_body(model, json::dump_compact(content_parts));
  auto sent = internal::send_capped(client, std::move(req), internal::kMaxImageReplyBytes, cancel);
  if (!sent && sent.error().before_reply)
    throw stream_failure("OpenRouter request failed: " + sent.error().text);
  if (!sent) throw stream_failure(sent.error().text);
  nlohmann::json reply = internal::reply_json(sent->body);
  // The reply text is dropped once parsed; otherwise the Base64 of the images would be held twice
  // while they are decoded. Only the status of `sent` is used after this.
  sent->body = std::string();

  // Tested after parsing so that the provider's own message can be quoted. The general detail
  // stands when error.message is absent or not a string.
  if (sent->status >= 400) {
    std::string detail = "request failed";
    if (const auto* err = or_find(reply, "error"))
      if (const auto* msg = or_find(*err, "message"); msg && msg->is_string())
        detail = internal::provider_text(msg->get_ref<const std::string&>());
    throw stream_failure(fmt::format("OpenRouter ({}): {}", sent->status, detail));
  }
  const nlohmann::json* message = or_message(reply);
  const nlohmann::json* images = message ? or_find(*message, "images") : nullptr;
  // A model may answer in words instead of an image, so its text, when there is some, becomes the
  // reason in the error.
  if (!images || !images->is_array() || images->empty()) {
    const nlohmann::json* content = message ? or_find(*message, "content") : nullptr;
    const std::string said = content && content->is_string()
                                 ? internal::provider_text(content->get_ref<const std::string&>())
                                 : std::string("no image in response");
    throw stream_failure("The model returned no image: " + said);
  }

  OpenRouterImages result;
  // `p` is the position in the reply, not a count of decoded images: if entry 0 is skipped, the
  // first output of call 0 is named or_0_1.
  for (std::size_t p = 0; p < images->size(); ++p) {
    const nlohmann::json* image_url = or_find((*images)[p], "image_url");
    const nlohmann::json* link = image_url ? or_find(*image_url, "url") : nullptr;
    if (!link || !link->is_string()) continue;
    const std::string_view data = link->get_ref<const std::string&>();
    const std::size_t marker = data.find(";base64,");
    if (marker == std::string_view::npos) continue;
    // The marker is 8 characters long: in "data:image/png;base64,AAAA" it is found at 14 and the
    // payload starts at 22. An entry without the marker is skipped, but a payload that does not
    // decode fails the whole call, including images already decoded from this reply.
    auto bytes = hash::base64_decode(data.substr(marker + 8));
    if (!bytes) throw stream_failure("Image decode failed: not canonical standard Base64");
    result.outputs.push_back(
        internal::named_output(std::move(*bytes), fmt::format("or_{}_{}", index, p), "OpenRouter"));
  }
  // The cost stays empty when the reply gives no number, which keeps an unknown cost apart from a
  // cost of zero.
  if (const auto* usage = or_find(reply, "usage"))
    if (const auto* cost = or_find(*usage, "cost"); cost && cost->is_number())
      result.cost = cost->get<double>();
  return result;
}

OpenRouterImages openrouter_render(std::string_view key, std::string_view model,
                                   std::string_view prompt, const comfy::RenderOpts& opts,
                                   RefPaths refs, const comfy::ProgressCallback& on_progress,
                                   const CancelToken& cancel) {
  const http::Client client = internal::cloud_client();
  nlohmann::json parts = nlohmann::json::array();
  parts.push_back({{"type", "text"}, {"text", std::string(prompt)}});
  // References follow the text part in the order given. One that cannot be read fails the render
  // here, before a request has been made.
  for (const auto& path : refs) {
    auto data_url = workspace::read_image_base64(text::from_utf8_lossy(path.native()));
    if (!data_url) throw std::move(data_url.error());
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(*data_url)}}}});
  }
  const std::uint32_t n = internal::batch_size(opts);
  OpenRouterImages result;
  for (std::uint32_t i = 1; i <= n; ++i) {
    internal::report(on_progress, cancel, "generating", fmt::format("Rendering image {} of {}...", i, n));
    try {
      // The progress text counts from 1 and the call index from 0, so "image 1" yields or_0_0.
      OpenRouterImages got = openrouter_call_once(key, model, parts, client, i - 1, cancel);
      for (auto& out : got.outputs) result.outputs.push_back(std::move(out));
      // The total stays empty until some reply reports a cost: 0.04, none and 0.04 add up to 0.08.
      if (got.cost) result.cost = result.cost.value_or(0.0) + *got.cost;
    } catch (const AppError& error) {
      // With nothing rendered yet the error goes to the caller. Otherwise the batch stops and
      // keeps what it has: if image 3 of 4 fails, the images from calls 1 and 2 are returned and
      // the fourth is never requested.
      if (result.outputs.empty()) throw;
      internal::report(on_progress, cancel, "generating",
                       fmt::format("Image {} of {} failed: {} \u2014 keeping the {} already rendered",
                                   i, n, error.message(), result.outputs.size()));
      break;
    }
  }
  // Reached when the calls succeeded but their image entries held no data URL.
  if (result.outputs.empty()) throw stream_failure("OpenRouter returned no images");
  return result;
}

}  // namespace zorv::imagegen
