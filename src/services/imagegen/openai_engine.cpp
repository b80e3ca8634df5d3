// The OpenAI Images engine: one request for the whole batch, generations or edits.
#include "imagegen/cloud_engines.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "imagegen/internal/cloud_http.hpp"
#include "imagegen/render_opts.hpp"
#include "json/json.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"
#include "store/fsutil.hpp"
#include "workspace/image_read.hpp"

namespace zorv::imagegen {

namespace {

using internal::stream_failure;

constexpr std::string_view kOpenAiName = "OpenAI Images";

// Only the orientation of the requested size counts: 1600 by 900 becomes "1536x1024", and equal
// sides become "1024x1024".
std::string openai_size(const comfy::RenderOpts& opts) {
  const auto [w, h] = opts_wh(opts);
  return w > h ? "1536x1024" : w < h ? "1024x1536" : "1024x1024";
}

// Anything but the exact words "fast" and "high", an empty setting included, renders at medium.
std::string openai_quality(const comfy::RenderOpts& opts) {
  if (opts.quality == "fast") return "low";
  if (opts.quality == "high") return "high";
  return "medium";
}

// Goes by the name's extension, not by the content; an extension not listed is declared as PNG.
std::string openai_content_type(const std::filesystem::path& path) {
  const std::string ext = path.extension().native();
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

// The path must be admitted before it is read, and the bytes come from the admitted path. The
// part's name and type come from the path as given. Every reference uses the same field name,
// which is how several images form one list.
http::FormPart openai_image_part(const std::filesystem::path& path) {
  auto admitted = workspace::admit_media_path(text::from_utf8_lossy(path.native()));
  if (!admitted) throw std::move(admitted.error());
  auto bytes = fsutil::read_file_bytes(*admitted);
  if (!bytes) throw std::move(bytes.error());
  const std::string name = path.filename().native();
  return http::FormPart{"image[]", std::move(*bytes),
                        name.empty() ? std::string("ref.png") : text::from_utf8_lossy(name),
                        openai_content_type(path)};
}

}  // namespace

// Sends a single blocking request and gets the images back inside the reply, so there is no queue
// to poll and no separate download. Either at least one image is returned or an exception is
// thrown.
std::vector<comfy::RenderOutput> openai_render(std::string_view key, std::string_view model,
                                               std::string_view prompt,
                                               const comfy::RenderOpts& opts, RefPaths refs,
                                               const comfy::ProgressCallback& on_progress,
                                               const CancelToken& cancel) {
  // Refused before any request is built, so a key in OpenRouter's format is not sent to the OpenAI
  // address.
  if (llm::is_openrouter_format_key(key))
    throw AppError(app_error::Config{
        "Select the matching image provider for this key in Settings \u2192 AI models."});
  auto base = llm::provider_base_url(llm::Provider::OpenAI);
  if (!base) throw std::move(base.error());
  // The base comes from the provider lookup, so it is checked here before the key is attached to
  // anything.
  internal::require_keyed_destination(*base, kOpenAiName);
  const http::Client client = internal::cloud_client();
  const std::uint32_t n = internal::batch_size(opts);
  const std::string size = openai_size(opts);
  const std::string quality = openai_quality(opts);
  internal::report(on_progress, cancel, "queued", "Submitting to OpenAI Images...");

  http::Request req{.method = "POST"};
  req.headers.push_back({"Authorization", fmt::format("Bearer {}", key), true});
  // References decide the endpoint and the encoding: none gives a JSON body for generations, any
  // gives a multipart form for edits. Both carry the same five settings.
  if (refs.empty()) {
    req.url = *base + "/images/generations";
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = std::string(model);
    body["prompt"] = std::string(prompt);
    body["n"] = n;
    body["size"] = size;
    body["quality"] = quality;
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::dump_compact(body);
  } else {
    req.url = *base + "/images/edits";
    // No Content-Type is set in this branch: a multipart one has to name the boundary, which is
    // known only once the form is encoded.
    req.form = {{"model", std::string(model)},
                {"prompt", std::string(prompt)},
                {"n", std::to_string(n)},
                {"size", size},
                {"quality", quality}};
    // File parts follow the text fields in the order of `refs`. A reference that is refused or
    // unreadable throws here, before anything is sent.
    for (const auto& path : refs) req.form.push_back(openai_image_part(path));
  }

  // Uses the large image limit, because the reply holds the whole batch as Base64 text.
  auto sent = internal::send_capped(client, std::move(req), internal::kMaxImageReplyBytes, cancel);
  // The engine's prefix goes only on failures before a reply; a body that breaks off or is too
  // large keeps its own text.
  if (!sent && sent.error().before_reply)
    throw stream_failure("OpenAI Images request failed: " + sent.error().text);
  if (!sent) throw stream_failure(sent.error().text);
  const nlohmann::json reply = internal::reply_json(sent->body);
  if (sent->status >= 400) {
    // Stays in place unless the reply has a text at error.message, and that text is redacted and
    // shortened before it is quoted.
    std::string detail = "request failed";
    if (reply.is_object())
      if (const auto err = reply.find("error"); err != reply.end() && err->is_object())
        if (const auto msg = err->find("message"); msg != err->end() && msg->is_string())
          detail = internal::provider_text(msg->get_ref<const std::string&>());
    throw stream_failure(fmt::format("OpenAI Images ({}): {}", sent->status, detail));
  }
  // A cancellation that arrived after the reply stops here, before any image is decoded.
  internal::report(on_progress, cancel, "downloading", "Decoding images...");

  std::vector<comfy::RenderOutput> outputs;
  if (reply.is_object())
    if (const auto data = reply.find("data"); data != reply.end() && data->is_array()) {
      // Files are numbered by their place in the reply, not by how many were kept: if the second
      // of three entries has no image, the names are openai_0 and openai_2.
      for (std::size_t position = 0; position < data->size(); ++position) {
        const auto& item = (*data)[position];
        if (!item.is_object()) continue;
        const auto b64 = item.find("b64_json");
        if (b64 == item.end() || !b64->is_string()) continue;
        auto bytes = hash::base64_decode(b64->get_ref<const std::string&>());
        // Entries without image text are skipped, but one that fails to decode ends the whole
        // render, including images already decoded.
        if (!bytes)
          throw stream_failure("OpenAI image decode failed: not canonical standard Base64");
        outputs.push_back(internal::named_output(std::move(*bytes),
                                                 fmt::format("openai_{}", position), "OpenAI"));
      }
    }
  // Also catches a reply that is not an object, has no "data" list or has an empty one.
  if (outputs.empty()) throw stream_failure("OpenAI returned no images");
  return outputs;
}

}  // namespace zorv::imagegen
