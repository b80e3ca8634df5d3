#pragma once
// zorv::types registry records: the registry document (`registry.json`) with its organisations,
// projects, clients and talent (availability windows and holds), their one JSON shape, the
// project status normalisation done on every load, and the monogram rule.
//
// Every record reads and writes through zorv::json with the field tables below. Text writers put
// the keys in declaration order; the JSON-value writer sorts them. Optional keys are either
// written as null or left out when absent, as each table says; a JSON value read back through a
// record and written again is therefore equal to the original only when it has exactly that key
// set (the sync intents rely on it).
// Plain values: copy them freely across threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "types/settings_records.hpp"

namespace zorv::types {

// One period of a talent's availability calendar. The back end keeps the texts as given.
struct AvailabilityWindow {
  std::string from;
  std::string to;
  std::string kind;
  bool operator==(const AvailabilityWindow&) const = default;
};

// One hold of a talent on a project. The back end keeps the texts as given.
struct TalentHold {
  std::string project_id;
  std::string from;
  std::string to;
  std::string state;
  bool operator==(const TalentHold&) const = default;
};

// An organisation (the front end's workspace).
struct Org {
  std::string id;
  std::string name;
  std::string created_at;  // passed through byte for byte, never parsed
  std::optional<WorkspaceAvatar> avatar;
  bool operator==(const Org&) const = default;
};

struct Project {
  std::optional<std::string> linear_issue_id;
  std::optional<std::string> linear_issue_identifier;
  std::optional<std::string> linear_issue_url;
  std::string id;
  std::string title;
  std::optional<std::string> client_id;
  std::vector<std::string> talent_ids;
  bool needs_default_rename = false;
  std::optional<std::string> cover;  // a file name in the project's `images` folder
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> org_id;
  bool operator==(const Project&) const = default;
};

struct Client {
  std::optional<std::string> linear_issue_id;
  std::optional<std::string> linear_issue_identifier;
  std::optional<std::string> linear_issue_url;
  std::string id;
  std::string name;
  std::string monogram;
  std::string color;
  std::vector<std::string> project_ids;
  std::string created_at;
  std::optional<std::string> picture;
  std::optional<std::string> org_id;
  std::optional<std::string> tiktok;
  std::optional<std::string> instagram;
  std::optional<std::string> twitter;
  std::optional<std::string> youtube;
  bool operator==(const Client&) const = default;
};

struct Talent {
  std::string id;
  std::string name;
  std::string monogram;
  std::string color;
  std::vector<std::string> project_ids;
  std::string created_at;
  std::optional<std::string> picture;
  std::optional<std::string> org_id;
  std::vector<std::string> talent_types;
  std::vector<AvailabilityWindow> availability;
  std::vector<TalentHold> holds;
  std::optional<std::string> rate_note;
  bool operator==(const Talent&) const = default;
};

// The whole registry document. A default-constructed value is the fresh document: version 1 and
// four empty lists. Lists keep their order; nothing here sorts or de-duplicates them.
struct Registry {
  std::vector<Project> projects;
  std::vector<Client> clients;
  std::uint32_t version = 1;
  std::vector<Org> orgs;
  std::vector<Talent> talents;
  bool operator==(const Registry&) const = default;
};

// The status a project gets on every registry load: trimmed of surrounding (Unicode) white
// space; empty and exactly "Draft" become "Active"; any other text stays as trimmed.
std::string normalize_project_status(std::string_view status);
// Applies normalize_project_status to every project of the document.
void normalize_registry(Registry& registry);

// The first character of `text` in upper case, whole (never a cut multi-byte sequence); empty
// for an empty text. The default monogram of a client or talent created from its name.
std::string monogram_from(std::string_view text);

}  // namespace zorv::types

// ---- JSON forms ----

template <> struct zorv::json::Describe<zorv::types::AvailabilityWindow> {
  using T = zorv::types::AvailabilityWindow;
  static constexpr std::string_view name = "AvailabilityWindow";
  static constexpr auto fields =
      ::zorv::json::field_table(field("from", &T::from, Default()), field("to", &T::to, Default()),
                      field("kind", &T::kind, Default()));
};

template <> struct zorv::json::Describe<zorv::types::TalentHold> {
  using T = zorv::types::TalentHold;
  static constexpr std::string_view name = "TalentHold";
  static constexpr auto fields = ::zorv::json::field_table(
      field("project_id", &T::project_id, Default()), field("from", &T::from, Default()),
      field("to", &T::to, Default()), field("state", &T::state, Default()));
};

// The avatar may be left off the array form; it is left out of the output when absent.
template <> struct zorv::json::Describe<zorv::types::Org> {
  using T = zorv::types::Org;
  static constexpr std::string_view name = "Org";
  static constexpr auto fields =
      ::zorv::json::field_table(field("id", &T::id), field("name", &T::name), field("created_at", &T::created_at),
                      field("avatar", &T::avatar, Default(), OmitWhenAbsent()));
};

// Array form: 12 or 13 values; only `org_id` may be left off. The linear issue keys are left out
// when absent, `client_id`, `cover` and `org_id` are written as null.
template <> struct zorv::json::Describe<zorv::types::Project> {
  using T = zorv::types::Project;
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = ::zorv::json::field_table(
      field("linear_issue_id", &T::linear_issue_id, OmitWhenAbsent()),
      field("linear_issue_identifier", &T::linear_issue_identifier, OmitWhenAbsent()),
      field("linear_issue_url", &T::linear_issue_url, OmitWhenAbsent()),
      field("id", &T::id), field("title", &T::title), field("client_id", &T::client_id),
      field("talent_ids", &T::talent_ids, KeyDefault()),
      field("needs_default_rename", &T::needs_default_rename, KeyDefault()),
      field("cover", &T::cover), field("status", &T::status), field("created_at", &T::created_at),
      field("updated_at", &T::updated_at), field("org_id", &T::org_id, Default()));
};

// Array form: 9 to 15 values (the three issue positions required, null allowed).
template <> struct zorv::json::Describe<zorv::types::Client> {
  using T = zorv::types::Client;
  static constexpr std::string_view name = "Client";
  static constexpr auto fields = ::zorv::json::field_table(
      field("linear_issue_id", &T::linear_issue_id, OmitWhenAbsent()),
      field("linear_issue_identifier", &T::linear_issue_identifier, OmitWhenAbsent()),
      field("linear_issue_url", &T::linear_issue_url, OmitWhenAbsent()),
      field("id", &T::id), field("name", &T::name), field("monogram", &T::monogram),
      field("color", &T::color), field("project_ids", &T::project_ids),
      field("created_at", &T::created_at), field("picture", &T::picture, Default()),
      field("org_id", &T::org_id, Default()),
      field("tiktok", &T::tiktok, Default(), OmitWhenAbsent()),
      field("instagram", &T::instagram, Default(), OmitWhenAbsent()),
      field("twitter", &T::twitter, Default(), OmitWhenAbsent()),
      field("youtube", &T::youtube, Default(), OmitWhenAbsent()));
};

// Array form: 6 to 12 values.
template <> struct zorv::json::Describe<zorv::types::Talent> {
  using T = zorv::types::Talent;
  static constexpr std::string_view name = "Talent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("monogram", &T::monogram),
      field("color", &T::color), field("project_ids", &T::project_ids),
      field("created_at", &T::created_at), field("picture", &T::picture, Default()),
      field("org_id", &T::org_id, Default()), field("talent_types", &T::talent_types, Default()),
      field("availability", &T::availability, Default()), field("holds", &T::holds, Default()),
      field("rate_note", &T::rate_note, Default()));
};

// Array form: 3 to 5 values.
template <> struct zorv::json::Describe<zorv::types::Registry> {
  using T = zorv::types::Registry;
  static constexpr std::string_view name = "Registry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("projects", &T::projects), field("clients", &T::clients), field("version", &T::version),
      field("orgs", &T::orgs, Default()), field("talents", &T::talents, Default()));
};
