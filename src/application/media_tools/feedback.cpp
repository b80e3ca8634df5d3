/*
 * Records a feedback message as one JSON line in a local log and then tries to post it to the
 * configured server. The local record is what counts: failing to write it throws, while a failed
 * upload only turns "uploaded" to false. The account write covers the checks and the append and is
 * released before the network is used, so the configuration read afterwards is compared with the
 * turn's generation.
 */
#include "media_tools/feedback.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "net/http.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "tools/results.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;
constexpr std::chrono::seconds kUploadTimeout{60};

}  // namespace

bool try_upload_product_feedback(const std::optional<sync::SyncConfig>& config, std::string_view body) {
  // Without a configuration or with a blank token nothing is sent.
  if (!config || text::trim(config->token).empty()) return false;
  try {
    std::string_view base = config->base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    http::ClientOptions options;
    options.total_timeout = kUploadTimeout;
    options.connect_timeout = kUploadTimeout;
    // With redirects off, the token and the message go to the configured address only; a 3xx
    // answer falls outside 2xx and counts as not uploaded.
    options.follow_redirects = false;
    const http::Client client(std::move(options));
    http::Request request;
    request.method = "POST";
    request.url = std::string(base) + "/feedback";
    request.headers.push_back({"Authorization", "Bearer " + config->token, true});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::string(body);
    request.timeout = kUploadTimeout;
    auto response = client.send(std::move(request));
    if (!response) return false;
    return response->status() >= 200 && response->status() <= 299;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<sync::SyncConfig> feedback_upload_config(std::optional<sync::SyncConfig> config,
                                                       std::uint64_t generation) {
  // If the turn began under generation 5 and the configuration now carries 6, the upload is
  // dropped, so the message is not sent with another account's token.
  if (config && config->account_generation != generation) return std::nullopt;
  return config;
}

nlohmann::json h_submit_feedback(const nlohmann::json& args, std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  const std::optional<std::string> kind = arg_str(args, "kind");
  if (!kind) throw AppError::client(400, std::string(kFeedbackNeedsKind));
  const std::optional<std::string> message = arg_str(args, "message");
  if (!message) throw AppError::client(400, std::string(kFeedbackNeedsMessage));
  // The limit counts characters and not bytes. All argument checks come before the append, so a
  // refused message leaves no line in the log.
  if (text::char_count(*message) > kMaxFeedbackChars) throw AppError::client(400, std::string(kFeedbackTooLong));

  Json record = Json::object();
  record["kind"] = *kind;
  record["message"] = *message;
  record["source"] = "zorv-media";
  record["ts"] = timefmt::now_rfc3339();
  const std::filesystem::path path = fsutil::data_root() / kFeedbackFile;
  if (auto appended = fsutil::append_jsonl_capped(path, record.dump(), kFeedbackLogCapBytes,
                                                           kFeedbackLogRotationsKept); !appended) throw std::move(appended.error());
  // Released by hand because the upload may take up to kUploadTimeout, and the write would
  // otherwise last until the function returns.
  write->release();

  const std::optional<sync::SyncConfig> config = feedback_upload_config(sync::config(), generation);
  // The server gets only these two fields; "source" and "ts" stay in the local line.
  const std::string body = nlohmann::ordered_json{{"kind", *kind}, {"message", *message}}.dump();
  const bool uploaded = runtime::block_on_io([&] { return try_upload_product_feedback(config, body); });

  Json out = Json::object();
  // A path may hold bytes that are not UTF-8, on which dumping the answer would throw.
  out["path"] = text::from_utf8_lossy(path.string());
  out["recorded"] = true;
  out["uploaded"] = uploaded;
  return out;
}

}  // namespace zorv::first_party_mcp
