#include "exports/captions_export.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "registry/projects.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "types/registry.hpp"

namespace zorv::first_party_mcp {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace captions_export {
namespace {

using Json = nlohmann::json;
using planner::PlannedPost;

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";
constexpr std::string_view kCaptionsNote =
    "One caption sheet for the range, in Planner order. Each post keeps its heading and its "
    "zorv-post line even with an empty caption, so unwritten slots stay visible. Edit the text "
    "under the headings and keep the zorv-post lines: they are how each caption gets back to its "
    "post (update_planned_post per postId). This tool moves captions only - it writes none.";

// A text field as the record reads it: a missing (or null) value is `fallback`.
std::string text_of(const PlannedPost& post, const char* key, std::string_view fallback = {}) {
  const auto it = post.find(key);
  if (it != post.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

// An optional text trimmed; nothing when absent, not text or blank.
std::optional<std::string> trimmed_optional(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  if (it == post.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The post's status: the record reads a missing one as "scheduled".
std::string status_of(const PlannedPost& post) { return text_of(post, "status", "scheduled"); }

std::string caption_of(const PlannedPost& post) {
  return std::string(text::trim(text_of(post, "caption")));
}

// "--" cannot appear inside an HTML comment's text: written as the JSON escape of its second
// dash, the value reads back the same.
std::string comment_safe(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    if (json_text[i] == '-' && i + 1 < json_text.size() && json_text[i + 1] == '-') {
      out += "-\\u002d";
      ++i;
    } else {
      out += json_text[i];
    }
  }
  return out;
}

std::string heading_line(const PlannedPost& post, bool empty_caption) {
  const std::string date = text_of(post, "date");
  std::string when = date;
  if (const auto day = timefmt::parse_calendar_date(date))
    when += fmt::format(" ({})", timefmt::weekday_name(*day));
  if (const auto time = trimmed_optional(post, "time")) when += " " + *time;
  std::string line = "## " + when;
  line += kMiddleDot;
  line += text_of(post, "platform");
  if (const std::string status(text::trim(status_of(post))); !status.empty()) {
    line += kMiddleDot;
    line += status;
  }
  line += kMiddleDot;
  const auto asset = trimmed_optional(post, "asset_filename");
  line += asset ? "image: " + *asset : std::string("no image");
  if (empty_caption) {
    line += kMiddleDot;
    line += "EMPTY";
  }
  return line;
}

std::string record_line(const PlannedPost& post) {
  // Keys in byte order, as every object this system writes.
  Json record = Json::object();
  const auto asset = trimmed_optional(post, "asset_filename");
  const auto time = trimmed_optional(post, "time");
  record["asset_filename"] = asset ? Json(*asset) : Json(nullptr);
  record["date"] = text_of(post, "date");
  record["id"] = text_of(post, "id");
  record["platform"] = text_of(post, "platform");
  record["status"] = status_of(post);
  record["time"] = time ? Json(*time) : Json(nullptr);
  return "<!-- zorv-post " + comment_safe(record.dump()) + " -->";
}

// A caption line that a reader of the sheet would take for a post heading or a record line gets
// one more backslash in front, whatever backslashes it already starts with.
std::string caption_line(std::string_view line) {
  const std::size_t start = line.find_first_not_of('\\');
  const std::string_view rest = start == std::string_view::npos ? std::string_view() : line.substr(start);
  if (rest.starts_with("## ") || rest.starts_with("<!-- zorv-post")) return "\\" + std::string(line);
  return std::string(line);
}

void append_block(std::vector<std::string>& lines, const PlannedPost& post) {
  const std::string caption = caption_of(post);
  lines.push_back(heading_line(post, caption.empty()));
  lines.push_back(record_line(post));
  lines.emplace_back();
  if (caption.empty()) return;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = caption.find('\n', begin);
    std::string_view line(caption.data() + begin,
                          (end == std::string::npos ? caption.size() : end) - begin);
    if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(caption_line(line));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  lines.emplace_back();
}

// A bound of the range: trimmed, blank for none, else a calendar date written in full, so that
// bounds and dates compare as texts of one form.
std::string bound(const Json& args, const char* key) {
  std::string value = arg_str(args, key).value_or("");
  if (value.empty() || timefmt::parse_padded_calendar_date(value)) return value;
  if (timefmt::parse_calendar_date(value))
    throw AppError::client(400, fmt::format("{} must be a date as YYYY-MM-DD (got \"{}\").", key, value));
  throw AppError::client(400, fmt::format("{} must be YYYY-MM-DD (got \"{}\").", key, value));
}

}  // namespace
}  // namespace captions_export

std::string captions_sheet(const std::vector<planner::PlannedPost>& posts, const std::string& from,
                           const std::string& to) {
  using namespace captions_export;
  std::vector<std::string> lines;
  std::string title = "# Captions";
  if (!from.empty() || !to.empty()) {
    title += " - ";
    title += from.empty() ? to : to.empty() ? from : from + " to " + to;
  }
  lines.push_back(std::move(title));
  lines.emplace_back();
  if (posts.empty()) {
    lines.emplace_back("No planned posts in this range.");
    lines.emplace_back();
  } else {
    lines.push_back(fmt::format(
        "{} planned post{}, in Planner order. Write each caption under its heading; leave one "
        "blank to keep it empty. Keep the zorv-post line above each caption - it is how the sheet "
        "finds its way home.",
        posts.size(), posts.size() == 1 ? "" : "s"));
    lines.emplace_back();
    for (const planner::PlannedPost& post : posts) append_block(lines, post);
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

nlohmann::json h_export_captions(const nlohmann::json& args) {
  using namespace captions_export;
  const std::string project_id = resolve_project(args);
  const std::string from = bound(args, "from");
  const std::string to = bound(args, "to");
  if (!from.empty() && !to.empty() && from > to)
    throw AppError::client(400, fmt::format("from ({}) is after to ({}).", from, to));
  const types::Project project = registry::get_project(project_id);

  std::vector<PlannedPost> posts;
  if (project.org_id) {
    try {
      std::vector<PlannedPost> all = planner::list(*project.org_id);
      for (PlannedPost& post : all) {
        if (text_of(post, "project_id") != project_id) continue;
        const std::string date = timefmt::padded_date_text(text_of(post, "date"));
        if ((!from.empty() && date < from) || (!to.empty() && date > to)) continue;
        posts.push_back(std::move(post));
      }
    } catch (const AppError&) {
      // An unreadable planner gives a sheet without posts.
      posts.clear();
    }
  }

  std::size_t empty = 0;
  for (const PlannedPost& post : posts) empty += caption_of(post).empty() ? 1 : 0;
  const std::string document = captions_sheet(posts, from, to);
  const std::string name = from.empty() && to.empty()
                               ? std::string("captions-all")
                               : fmt::format("captions-{}_{}", from.empty() ? "start" : from,
                                             to.empty() ? "end" : to);
  const auto path = write_project_output(project_id, "exports/" + name + ".md", document);

  Json out = Json::object();
  out["fileId"] = project_id;
  out["path"] = text::from_utf8_lossy(path.native());
  out["count"] = posts.size();
  out["empty"] = empty;
  out["document"] = document;
  out["note"] = std::string(kCaptionsNote);
  return out;
}

}  // namespace zorv::first_party_mcp
