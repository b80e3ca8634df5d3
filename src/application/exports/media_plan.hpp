#pragma once
// A client's media plan as Markdown: what was measured (audience notes, channels on file and
// where posts went out, the organic calendar of a window, organic figures already stored on
// posts) apart from what the request projects (its flights, copied as written). Nothing here
// computes or estimates a figure. The inputs and the document are pure functions of their
// arguments; h_export_media_plan (zorv-design export_media_plan) gathers the client's records and
// writes the file. Any thread; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "planner/planner.hpp"
#include "types/profile.hpp"

namespace zorv::types {
struct Client;
}

namespace zorv::first_party_mcp::media_plan {

// One projected row of the request: each field trimmed by echo_value, possibly empty.
struct Flight {
  std::string channel;
  std::string start;
  std::string end;
  std::string budget;
  std::string reach;
  std::string frequency;
  std::string impressions;
  std::string notes;
  bool operator==(const Flight&) const = default;
};

struct ChannelRow {
  std::string channel;                // a channel key ("instagram" ... "snapchat")
  std::optional<std::string> handle;  // "@" and at least one character; none when only observed
  std::string source;                 // "declared" or "observed"
  bool posted = false;
  bool operator==(const ChannelRow&) const = default;
};

struct OrganicRow {
  std::string label;
  std::uint64_t posts = 0;
  std::optional<double> views;
  std::optional<double> reach;
  std::optional<double> engagement;
  bool operator==(const OrganicRow&) const = default;
};

using AudienceLine = std::pair<std::string, std::string>;

// ---- inputs ----

// The `flights` member of the arguments (none when missing or not a list). Client 400 for more
// than 200 rows, a row that is not an object, a start or end that is not a calendar date, and a
// start after its end; rows whose eight fields are all empty are dropped. Throws AppError.
std::vector<Flight> parse_flights(const nlohmann::json& args);
// A string trimmed; a number as JSON writes it; true "yes", false "no"; anything else "".
std::string echo_value(const nlohmann::json* value);
std::string echo_value(const nlohmann::json& value);
// "@name" from a handle or a profile link; nothing when nothing usable is left.
std::optional<std::string> normalize_handle(std::string_view raw);
// Appends {channel, handle, "declared", false} unless the text gives no handle or the channel
// has a row already (the first declared handle wins).
void push_declared(std::vector<ChannelRow>& rows, std::string_view channel, std::string_view raw);
std::vector<ChannelRow> declared_from_facts(const std::vector<types::ProfileFact>& facts);
std::vector<ChannelRow> declared_from_map(const nlohmann::json& value);
std::vector<ChannelRow> declared_from_client(const types::Client& client);
// Facts first, then the brand input's rows, then the client record's, each for a channel not yet
// in the list.
std::vector<ChannelRow> declared_channels(const std::vector<ChannelRow>& facts,
                                          const std::vector<ChannelRow>& brand_input,
                                          const std::vector<ChannelRow>& client);
// The channels of published or posted posts (status trimmed, ASCII case ignored), first-seen.
std::vector<std::string> observed_channels(const std::vector<planner::PlannedPost>& posts);
// Observed channels mark their rows posted or add "observed" rows; stable by channel_rank.
std::vector<ChannelRow> merge_channels(std::vector<ChannelRow> declared, const std::vector<std::string>& observed);

std::optional<std::string> brand_of(std::string_view text);
std::string brand_label(std::string_view channel);
std::string platform_label(std::string_view platform);
int channel_rank(std::string_view channel);

std::vector<AudienceLine> audience_lines(const std::vector<types::ProfileFact>& facts,
                                         const std::optional<std::string>& brand_audience);
std::optional<std::string> fact_text(const nlohmann::json& value);

bool in_window(const planner::PlannedPost& post, std::string_view from, std::string_view to);
// Over posts in calendar order; rows in first-seen order of their labels.
std::vector<OrganicRow> organic_by_channel(const std::vector<const planner::PlannedPost*>& posts);

// ---- the document ----

struct MediaPlanInputs {
  std::string client_name;
  std::string from;
  std::string to;
  std::string prepared;
  std::string title;
  const std::vector<types::ProfileFact>* facts = nullptr;
  const std::vector<ChannelRow>* channels = nullptr;
  const std::vector<planner::PlannedPost>* posts = nullptr;
  const std::vector<Flight>* flights = nullptr;
  std::optional<std::string> brand_audience;
};

std::string build_media_plan(const MediaPlanInputs& in);
std::vector<std::string> table(const std::vector<std::string>& headers,
                               const std::vector<std::vector<std::string>>& rows);
// Backslashes doubled, then "|" escaped, line breaks to blanks, then trimmed.
std::string cell(std::string_view text);
// Empty when absent; whole values as 64-bit integers (clamped); others shortest, no exponent.
std::string fmt_metric(const std::optional<double>& value);

// ---- the tool ----

// Throws AppError: resolve_project's errors; Client 400 for no client id, a bad window or bad
// flights; Client 404 for a client not among the active organisation's; the client list's and
// detail's errors; the output path's refusals; Io when the file cannot be written. Nothing is
// written before every check has passed.
nlohmann::json h_export_media_plan(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp::media_plan
