/*
 * Converts planned posts between JSON objects and a typed record, and sends each read, write and
 * comparison through that record. Input is parsed into a PostRecord, which fills defaults and
 * drops unknown keys, and post_of turns it back into a JSON object; output takes the opposite way
 * through record_of. The field table is therefore the one place that fixes key names, defaults and
 * written order.
 */
#include "planner/post.hpp"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "json/hash_args.hpp"
#include "json/json.hpp"

namespace zorv::planner {

namespace {

// The record behind a PlannedPost. Table order is the written key order.
struct PostRecord {
  std::string id;
  std::string date;
  std::optional<std::string> time;
  std::string project_id;
  std::string project_title;
  std::string platform;
  std::string caption;
  std::string status;
  std::optional<std::string> asset_filename;
  std::optional<std::string> asset_path;
  std::optional<std::string> composed_path;
  std::optional<std::int32_t> feed_rank;
  std::string created_at;
  std::optional<std::string> approved_by;
  std::optional<std::string> published_at;
  std::optional<std::string> publish_error;
  std::optional<std::map<std::string, std::string>> external_ids;
  std::optional<nlohmann::json> metrics;
};

}  // namespace
}  // namespace zorv::planner

// Stands at global scope between the two namespace blocks because a specialisation must be
// declared after the record type and before the first use that needs it, in post_of.
template <>
struct zorv::json::Describe<zorv::planner::PostRecord> {
  using T = zorv::planner::PostRecord;
  static constexpr std::string_view name = "PlannedPost";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("date", &T::date), field("time", &T::time),
      field("project_id", &T::project_id), field("project_title", &T::project_title, Default()),
      field("platform", &T::platform), field("caption", &T::caption, Default()),
      field("status", &T::status, Default(zorv::planner::default_status)),
      field("asset_filename", &T::asset_filename), field("asset_path", &T::asset_path),
      field("composed_path", &T::composed_path), field("feed_rank", &T::feed_rank),
      field("created_at", &T::created_at, Default()), field("approved_by", &T::approved_by),
      field("published_at", &T::published_at), field("publish_error", &T::publish_error),
      field("external_ids", &T::external_ids), field("metrics", &T::metrics));
};

namespace zorv::planner {

namespace {

PlannedPost post_of(const PostRecord& record) {
  // Through the record writer, so a post holds exactly what the written forms hold.
  auto parsed = json::parse_ordered_value(json::to_compact(record));
  if (!parsed) throw parsed.error().to_app_error();
  return std::move(*parsed);
}

// The plain json value sorts its keys, which does no harm here: fields are looked up by name, and
// the writers restore the table's order. Throws when the post does not fit the record.
PostRecord record_of(const PlannedPost& post) {
  return json::from_value_or_throw<PostRecord>(nlohmann::json(post));
}

}  // namespace

std::string default_status() { return "scheduled"; }

PlannedPost read_post(const nlohmann::json& value) {
  // The record reader would take an array as the record's fields in order.
  if (value.is_array())
    throw AppError::json(json::msg::invalid_type("sequence", "struct PlannedPost"));
  return post_of(json::from_value_or_throw<PostRecord>(value));
}

// Gives either all posts of the file or an error, not a partial list. Parse errors are returned,
// but a failure inside post_of is thrown.
std::expected<std::vector<PlannedPost>, AppError> read_bucket_bytes(std::string_view bytes) {
  auto records = json::from_text<std::vector<PostRecord>>(bytes);
  if (!records) return std::unexpected(records.error().to_app_error());
  std::vector<PlannedPost> out;
  out.reserve(records->size());
  for (const PostRecord& r : *records) out.push_back(post_of(r));
  return out;
}

// Parses the same records as read_bucket_bytes, so it accepts and refuses the same files, but
// saves writing and reparsing each post.
std::expected<std::vector<PostTexts>, AppError> read_bucket_texts(std::string_view bytes) {
  auto records = json::from_text<std::vector<PostRecord>>(bytes);
  if (!records) return std::unexpected(records.error().to_app_error());
  std::vector<PostTexts> out;
  out.reserve(records->size());
  for (PostRecord& r : *records) {
    // Filled by position, so the order must follow the members of PostTexts. Many neighbours share
    // the type std::string, and a swapped pair would still compile.
    out.push_back(PostTexts{std::move(r.id), std::move(r.date), std::move(r.time), std::move(r.project_id),
                            std::move(r.project_title), std::move(r.platform), std::move(r.caption),
                            std::move(r.status), std::move(r.asset_filename), std::move(r.created_at)});
  }
  return out;
}

std::string to_compact(const PlannedPost& post) { return json::to_compact(record_of(post)); }

// All posts are converted before any text is made, so one that does not fit the record throws and
// the caller has nothing to save.
std::string to_pretty(const std::vector<PlannedPost>& posts) {
  std::vector<PostRecord> records;
  records.reserve(posts.size());
  for (const PlannedPost& p : posts) records.push_back(record_of(p));
  return json::to_pretty(records);
}

nlohmann::json post_value(const PlannedPost& post) { return json::to_value(record_of(post)); }

bool same_post(const PlannedPost& a, const PlannedPost& b) {
  // external_ids is a sorted map and metrics a key-sorted value in the record, so the compact
  // texts are equal exactly when the fields are.
  return to_compact(a) == to_compact(b);
}

std::string fingerprint(const PlannedPost& post) {
  // The same hash as the creation-undo fingerprint of a planned post, so the two agree.
  return json::hash_args(post_value(post));
}

bool is_valid_time(std::string_view time) {
  const auto digit = [&](std::size_t i) { return time[i] >= '0' && time[i] <= '9'; };
  // The length test must come first, as the index reads after it rely on five characters.
  if (time.size() != 5 || time[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
    return false;
  // With fixed width and digits, text order equals number order. "24:00" fails the first test;
  // "12:75" passes it but fails on its minutes, as "75" sorts after "59".
  return time <= "23:59" && time.substr(3) <= "59" && time >= "00:00";
}

}  // namespace zorv::planner
