#include "app/image_tagging.hpp"

#include <algorithm>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/text_caps.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "memory/client_outcomes.hpp"
#include "platform/runtime.hpp"
#include "platform/task_set.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/image_read.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {

namespace {

namespace fs = std::filesystem;
using TagJson = nlohmann::json;
// Replies keep their members' order: the asset panel answers them unchanged.
using ReplyJson = nlohmann::ordered_json;

runtime::TaskSet& tagging_task_set() {
  static runtime::TaskSet set("tagging", 16, "zorv_lib");
  return set;
}

// One mutex per image file of a project while a merge of it runs.
std::mutex& sidecar_lock(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The reply as one JSON value: the whole trimmed text; else the cut from the first "{" (or the
// start) through the last "}", when the text has a "}" at or after its first "{"; else an empty
// object. Nothing else is repaired.
ReplyJson reply_value(std::string_view content) {
  const std::string_view text = text::trim(content);
  ReplyJson parsed = zorv::json::parse_outside_ordered_or_discarded(text);
  if (!parsed.is_discarded()) return parsed;
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  const std::size_t from = open == std::string_view::npos ? 0 : open;
  if (close == std::string_view::npos || close < from) return ReplyJson::object();
  ReplyJson cut = zorv::json::parse_outside_ordered_or_discarded(text.substr(from, close - from + 1));
  return cut.is_discarded() ? ReplyJson::object() : cut;
}

std::vector<std::string> text_list(const ReplyJson& object, const char* key) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const ReplyJson& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// `text` within the cap of texts a person writes, cut on a character boundary.
std::string written_text(std::string_view text) {
  return std::string(text::cut_to_bytes(text, text_caps::kWrittenTextBytes));
}

struct ModelTags {
  std::vector<std::string> tags;
  std::vector<std::string> colors;
  std::string description;
  bool empty() const { return tags.empty() && colors.empty() && description.empty(); }
};

// Text elements only, in their order, the lists uncut; the description is cut to the cap that
// the tag sidecar holds descriptions to, so a long-winded model cannot make the write fail. A
// reply that is not an object gives nothing.
ModelTags model_tags(const ReplyJson& reply) {
  ModelTags out{text_list(reply, "tags"), text_list(reply, "colors"), {}};
  if (reply.is_object()) {
    const auto it = reply.find("description");
    if (it != reply.end() && it->is_string())
      out.description = written_text(it->get_ref<const std::string&>());
  }
  return out;
}

// One vision request: the prompt and the image as the single user message.
std::expected<llm::StreamResult, AppError> ask_model(const llm::LlmClient& client,
                                                     std::string_view key, llm::Provider provider,
                                                     std::string_view prompt, std::string data_url,
                                                     const CancelToken& cancel) {
  std::vector<TagJson> messages;
  messages.push_back(TagJson{
      {"role", "user"},
      {"content", TagJson::array({TagJson{{"type", "text"}, {"text", prompt}},
                                  TagJson{{"type", "image_url"},
                                          {"image_url", TagJson{{"url", std::move(data_url)}}}}})}});
  return llm::chat(client, key, llm::clamp_model(provider, kTaggingModel), kTaggingSystem,
                   std::move(messages), kTaggingTemperature, provider, cancel);
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  return text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

}  // namespace

bool run_tag_and_learn(std::string_view project_id, std::string_view file_name,
                       std::uint64_t generation, const CancelToken& cancel) {
  // The request: key, picture and provider, read under the first write.
  std::string key;
  std::string data_url;
  llm::Provider provider = llm::Provider::OpenRouter;
  {
    auto write = begin_active_project_command_at(project_id, generation);
    if (!write) return false;
    try {
      key = llm::active_key();
    } catch (const AppError&) {
      return false;
    }
    if (text::trim(key).empty()) return false;
    const fs::path images = workspace::project_dir_path(project_id) / "images";
    const std::optional<fs::path> file = fsutil::resolve_peer_named(images, file_name);
    if (!file) return false;
    auto url = workspace::read_image_base64(file->string());
    if (!url) return false;
    data_url = std::move(*url);
    auto active = llm::active_provider();
    if (!active) return false;
    provider = *active;
  }

  // The model call, with no write held.
  const llm::LlmClient client;
  auto reply = ask_model(client, key, provider, kTaggingPrompt, std::move(data_url), cancel);
  if (!reply) return false;

  // The writes, under a second write for the same generation.
  auto write = begin_active_project_command_at(project_id, generation);
  if (!write) return false;
  const ModelTags model = model_tags(reply_value(reply->content));

  std::vector<std::string> tags;
  std::string description;
  {
    std::lock_guard merge(sidecar_lock(std::string(project_id) + '/' + std::string(file_name)));
    registry::AssetTags current = registry::load_asset_tags(project_id, file_name);
    tags = std::move(current.tags);
    for (const std::string& tag : model.tags) {
      const bool known = std::any_of(tags.begin(), tags.end(),
                                     [&](const std::string& t) { return same_ascii_case(t, tag); });
      if (!known) tags.push_back(tag);
    }
    if (tags.size() > kTagsKept) tags.resize(kTagsKept);
    const std::vector<std::string> colors =
        current.colors.empty() ? model.colors : std::move(current.colors);
    description = current.description && !text::trim(*current.description).empty()
                      ? written_text(*current.description)
                      : model.description;
    try {
      registry::save_asset_tags(project_id, file_name, tags, colors, description);
    } catch (const std::exception& e) {
      log::logger("zorv_lib")->debug("tag sidecar not saved: {}", e.what());
    }
  }
  try {
    if (const std::optional<std::string> client_id = registry::client_for_project(project_id)) {
      client_outcomes::hook()->record_reference(*client_id, file_name, description, tags);
    }
  } catch (const std::exception& e) {
    log::logger("zorv_lib")->debug("reference not recorded: {}", e.what());
  }
  return true;
}

nlohmann::ordered_json auto_tag_asset(const llm::LlmClient& client, std::string_view project_id,
                                      std::string_view file_name) {
  const std::uint64_t generation = account_boundary::generation();
  const std::string key = llm::active_key();
  registry::check_asset_filename(file_name);
  workspace::check_store_id(project_id);

  // Read under the project guard: only a project of the active organisation is sent anywhere.
  std::string data_url;
  llm::Provider provider = llm::Provider::OpenRouter;
  {
    const AccountWrite write = opened(begin_active_project_command_at(project_id, generation));
    const fs::path file = workspace::project_dir_path(project_id) / "images" / file_name;
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec || !fs::exists(status))
      throw AppError::client(404, "Asset not found: " + std::string(file_name));
    auto url = workspace::read_image_base64(text::from_utf8_lossy(file.native()));
    if (!url) throw std::move(url.error());
    data_url = std::move(*url);
    auto active = llm::active_provider();
    if (!active) throw std::move(active.error());
    provider = *active;
  }

  runtime::declare_long_running();
  auto reply = ask_model(client, key, provider, kAutoTagPrompt, std::move(data_url),
                         CancelToken::never());
  if (!reply) throw std::move(reply.error());
  ReplyJson value = reply_value(reply->content);
  const ModelTags model = model_tags(value);

  // Written only while the account and organisation that were read are still the active ones.
  const AccountWrite write = opened(begin_active_project_command_at(project_id, generation));
  // A reply with nothing usable keeps what the asset had.
  if (model.empty()) return value;
  registry::save_asset_tags(project_id, file_name, model.tags, model.colors, model.description);
  try {
    if (const std::optional<std::string> client_id = registry::client_for_project(project_id)) {
      client_outcomes::hook()->record_reference(*client_id, file_name, model.description,
                                                model.tags);
    }
  } catch (const std::exception& e) {
    log::logger("zorv_lib")->debug("reference not recorded: {}", e.what());
  }
  return value;
}

void tag_and_learn(std::string project_id, std::string file_name, std::uint64_t generation) {
  (void)tagging_task_set().spawn(
      [project = std::move(project_id), file = std::move(file_name), generation](
          const CancelToken& token) { (void)run_tag_and_learn(project, file, generation, token); });
}

void shutdown_tagging_tasks() { tagging_task_set().shutdown(); }

void wait_tagging_tasks_for_testing() { tagging_task_set().wait_idle(); }

void reopen_tagging_tasks_for_testing() { tagging_task_set().reopen(); }

}  // namespace zorv::app
