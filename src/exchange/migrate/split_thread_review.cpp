/*
 * Collects, for each scope folder with a chats directory, the thread list entries that have a
 * non-empty message file and have not been marked to stay split. Each entry passes a chain of
 * filters, cheapest first, so message files are opened only for candidates that remain. The
 * survivors become records with title, count and latest activity, sorted at the end, and to_json
 * turns one record into its output form. Nothing is written.
 */
#include "migrate/split_thread_review.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "migrate/chat_scan.hpp"

namespace zorv::migrate::migrations {

namespace {

using Json = nlohmann::json;

struct ReviewScope {
  std::string context_id;
  std::string scope;
};

// The order of the tests decides: "clients/home" is the client "client:home" and "projects/home" a
// project named home, while a "home" folder elsewhere, or a folder directly inside one, is the
// home scope.
ReviewScope review_scope_of(const fs::path& dir) {
  const std::string name = text::from_utf8_lossy(dir.filename().native());
  const std::string holder = text::from_utf8_lossy(dir.parent_path().filename().native());
  if (holder == "clients") return {"client:" + name, "client"};
  if (holder != "projects" && name == "home") return {"home", "home"};
  if (holder == "home") return {"home", "home"};
  return {name, "project"};
}

// 32 or more characters, all ASCII hex digits or "-": the shape of an ordinary thread id.
bool looks_like_thread_uuid(std::string_view id) {
  // The length admits a UUID with its dashes (36) or without (32); dash positions are not checked.
  return id.size() >= 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

}  // namespace

std::vector<SplitThreadReview> split_thread_review(const fs::path& data_root) {
  std::vector<SplitThreadReview> out;
  for (const fs::path& dir : scope_dirs(data_root)) {
    const fs::path chats = dir / "chats";
    std::error_code ec;
    if (!fs::is_directory(chats, ec)) continue;
    const ReviewScope scope = review_scope_of(dir);
    for (const Json& entry : read_json_array(chats / ".threads.json")) {
      if (!entry.is_object()) continue;
      const auto id_it = entry.find("id");
      if (id_it == entry.end() || !id_it->is_string()) continue;
      const auto& id = id_it->get_ref<const std::string&>();
      if (id.empty() || id == "general" || looks_like_thread_uuid(id)) continue;
      // Only a boolean true hides the thread, the value keep_split_thread writes; a text "true"
      // does not.
      if (const auto keep = entry.find("keep_split");
          keep != entry.end() && keep->is_boolean() && keep->get<bool>()) {
        continue;
      }
      const fs::path file = chats / (id + ".json");
      // An entry whose file is gone, for instance renamed by a fold, is not offered.
      if (!fs::is_regular_file(file, ec)) continue;
      const std::vector<Json> messages = read_json_array(file);
      if (messages.empty()) continue;

      SplitThreadReview review;
      review.context_id = scope.context_id;
      review.scope = scope.scope;
      review.thread_id = id;
      if (const auto t = entry.find("title"); t != entry.end() && t->is_string()) {
        review.title = t->get<std::string>();
      }
      if (const auto a = entry.find("archived"); a != entry.end() && a->is_boolean()) {
        review.archived = a->get<bool>();
      }
      review.message_count = messages.size();
      std::optional<SystemTime> latest;
      for (const Json& message : messages) {
        // Takes the maximum rather than the last message, since file order need not be time order;
        // untimed messages are ignored.
        if (auto t = message_timestamp(message); t && (!latest || *t > *latest)) latest = t;
      }
      if (latest) review.last_activity = format_ts(*latest);
      review.reason = kSplitThreadReviewReason;
      out.push_back(std::move(review));
    }
  }
  // Stable, so entries sharing both context and thread id keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.context_id != b.context_id) return a.context_id < b.context_id;
    return a.thread_id < b.thread_id;
  });
  return out;
}

nlohmann::ordered_json to_json(const SplitThreadReview& review) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json out;
  out["context_id"] = review.context_id;
  out["scope"] = review.scope;
  out["thread_id"] = review.thread_id;
  out["title"] = review.title;
  out["archived"] = review.archived;
  out["message_count"] = review.message_count;
  // Written as null when no message had a time, so the member is present either way.
  out["last_activity"] =
      review.last_activity ? nlohmann::ordered_json(*review.last_activity) : nullptr;
  out["reason"] = review.reason;
  return out;
}

}  // namespace zorv::migrate::migrations
