#pragma once
// zorv::planner post: the planned-post record. A PlannedPost is a JSON object, but only the
// readers below make one, so it always holds the record's 18 keys in their order, absent values
// as null, and no other key. Every answer, bucket file and fingerprint is written from it.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::planner {

// A post in its record form: the 18 keys in order (id, date, time, project_id, project_title,
// platform, caption, status, asset_filename, asset_path, composed_path, feed_rank, created_at,
// approved_by, published_at, publish_error, external_ids, metrics).
using PlannedPost = nlohmann::ordered_json;

// "scheduled": the status of a post read without one.
std::string default_status();

// Reads a post from a JSON value: a missing id, date, project_id or platform, a null text, a
// feed_rank that is not a signed 32-bit integer or external_ids with a non-text value throw
// AppError Json with the record layer's text ("missing field `platform`"); unknown keys are
// dropped; a null metrics reads as absent.
PlannedPost read_post(const nlohmann::json& value);
// Reads a bucket (a JSON array of posts) from bytes with the strict reader: a repeated key is
// the duplicate-field error.
std::expected<std::vector<PlannedPost>, AppError> read_bucket_bytes(std::string_view bytes);

// The text fields of a stored post, as its record holds them, for readers that only look at
// them: no PlannedPost is built. `time` and `asset_filename` are absent where the post holds null.
struct PostTexts {
  std::string id;
  std::string date;
  std::optional<std::string> time;
  std::string project_id;
  std::string project_title;
  std::string platform;
  std::string caption;
  std::string status;
  std::optional<std::string> asset_filename;
  std::string created_at;
};
// read_bucket_bytes' reading of a bucket (the same reader, so the same posts and the same errors),
// keeping only the texts above.
std::expected<std::vector<PostTexts>, AppError> read_bucket_texts(std::string_view bytes);

// The written forms: compact (command answers), a pretty bucket array with two-space indent and
// no trailing line break ("[]" when empty), and the JSON value with sorted keys (sync payloads,
// the fingerprint input). `post` must come from the readers above.
std::string to_compact(const PlannedPost& post);
std::string to_pretty(const std::vector<PlannedPost>& posts);
nlohmann::json post_value(const PlannedPost& post);

// All 18 fields equal: texts byte for byte, external_ids as maps, metrics by their canonical
// text (1 and 1.0 differ).
bool same_post(const PlannedPost& a, const PlannedPost& b);

// json::hash_args of post_value(post): 32 lower-case hexadecimal digits.
std::string fingerprint(const PlannedPost& post);

// True for "HH:MM" with ASCII digits, 00:00 to 23:59.
bool is_valid_time(std::string_view time);

}  // namespace zorv::planner
