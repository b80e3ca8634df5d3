#pragma once
// zorv::types cards: the summaries handed to the front end for project, client and talent lists
// and the client and talent detail results (ProjectCard with ProjectTalentChip, ClientCard,
// ClientStats, TalentCard, ClientDetail, TalentDetail), and their builders.
//
// Cards are built fresh on every request and only written (compact JSON, keys in declaration
// order, every key written, null for an absent optional except the linear issue keys of a
// project card, which are left out). Building never fails: a missing client, talent, profile,
// feed or chat history only leaves a key absent or a count at 0.
//
// What the builders need from the project store and from clients and talent (folders, pictures,
// profiles, feeds, chat histories, preview images) comes through ProjectDirFn and EntityLookups,
// which those modules implement. The builders call them on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace zorv::types {

struct ProjectTalentChip {
  std::string id;
  std::string name;
  std::string monogram;
  std::string color;
  bool operator==(const ProjectTalentChip&) const = default;
};

struct ProjectCard {
  std::optional<std::string> linear_issue_id;
  std::optional<std::string> linear_issue_identifier;
  std::optional<std::string> linear_issue_url;
  std::string id;
  std::string title;
  std::optional<std::string> client_id;
  std::optional<std::string> client_name;
  std::optional<std::string> client_monogram;
  std::optional<std::string> client_color;
  std::vector<ProjectTalentChip> talents;
  std::optional<std::string> cover;
  std::optional<std::string> cover_path;
  std::string status;
  std::string created_at;
  std::string updated_at;
  bool needs_default_rename = false;
  bool operator==(const ProjectCard&) const = default;
};

struct ClientCard {
  std::string id;
  std::string name;
  std::string monogram;
  std::string color;
  std::uint32_t project_count = 0;
  std::uint32_t chat_count = 0;
  std::uint32_t fact_count = 0;
  std::uint32_t memory_count = 0;
  std::vector<std::string> previews;
  std::optional<std::string> last_active;
  bool operator==(const ClientCard&) const = default;
};

struct ClientStats {
  std::uint32_t projects = 0;
  std::uint32_t chats = 0;
  std::uint32_t facts = 0;
  std::uint32_t memory_items = 0;
  bool operator==(const ClientStats&) const = default;
};

struct TalentCard {
  std::string id;
  std::string name;
  std::string monogram;
  std::string color;
  std::vector<std::string> talent_types;
  std::uint32_t project_count = 0;
  std::uint32_t fact_count = 0;
  std::uint32_t memory_count = 0;
  std::optional<std::string> picture;
  std::vector<AvailabilityWindow> availability;
  std::vector<TalentHold> holds;
  std::optional<std::string> last_active;
  std::vector<std::string> previews;
  bool operator==(const TalentCard&) const = default;
};

struct ClientDetail {
  Client client;  // `picture` holds the picture file found in the client's folder, or absent
  ClientProfile profile;
  std::vector<ProjectCard> linked_projects;
  ClientStats stats;
};

struct TalentDetail {
  Talent talent;  // `picture` holds the picture file found in the talent's folder, or absent
  ClientProfile profile;
  std::vector<ProjectCard> linked_projects;
  ClientStats stats;
};

// The folder of a project (the project store's project_dir_path); nullopt when it cannot be
// formed, for instance when the id is not a safe path segment.
using ProjectDirFn = std::function<std::optional<std::filesystem::path>(std::string_view project_id)>;

// What the client and talent builders read from clients and talent. Every look-up answers for
// one client or talent id (or project id) and reports what it cannot read as nullopt or empty.
class EntityLookups {
 public:
  virtual ~EntityLookups() = default;
  // The entity's profile as its owner loads it; nullopt when it cannot be read.
  virtual std::optional<ClientProfile> profile(std::string_view entity_id) = 0;
  // Items of the entity's memory feed; nullopt when the feed cannot be read.
  virtual std::optional<std::size_t> memory_count(std::string_view entity_id) = 0;
  // Messages of the project's stored chat history; nullopt when it cannot be loaded.
  virtual std::optional<std::size_t> chat_message_count(std::string_view project_id) = 0;
  // The picture file found in the entity's folder (find_client_picture), as text.
  virtual std::optional<std::string> picture_path(std::string_view entity_id) = 0;
  // Up to three preview image paths from the given projects (entity_previews).
  virtual std::vector<std::string> previews(const std::vector<std::string>& project_ids,
                                            const Registry& registry) = 0;
};

// The card of `project`: client keys from the registry client named by its `client_id` (all three
// absent when there is none), one chip per talent id that names a registry talent (first match,
// in `talent_ids` order), and `cover_path` = project folder / "images" / cover. A cover that is
// not a plain file name (empty, ".", "..", or holding '/', '\\' or NUL) gives no cover_path.
ProjectCard build_project_card(const Project& project, const Registry& registry,
                               const ProjectDirFn& project_dir);

// The card as a client detail shows it: the client keys are those of `shown`, whatever the
// project's own `client_id` says.
ProjectCard build_project_card_for_client(const Project& project, const Client& shown,
                                          const Registry& registry, const ProjectDirFn& project_dir);

// The greatest (byte order) `updated_at` of the registry projects named by `project_ids`, counting
// only texts that are RFC 3339 times; nullopt when none qualifies.
std::optional<std::string> entity_last_active(const std::vector<std::string>& project_ids,
                                              const Registry& registry);

// One row of the client list. `project_count` counts every id of `project_ids`, also ids whose
// project is gone; `chat_count` sums the chat histories of those projects that load.
ClientCard build_client_card(const Client& client, const Registry& registry, EntityLookups& lookups);

// One row of the talent list; the stored `picture` is replaced by the one found in the folder.
TalentCard build_talent_card(const Talent& talent, const Registry& registry, EntityLookups& lookups);

// The client detail: the client with its picture looked up, its profile (no facts when it cannot
// be read), one card per id of `project_ids` that names a registry project, in that order, with
// this client's keys, and the statistics over those cards.
ClientDetail build_client_detail(const Client& client, const Registry& registry,
                                 EntityLookups& lookups, const ProjectDirFn& project_dir);

// The talent detail: the talent with its picture looked up, its profile (no facts when it cannot
// be read), one card per registry project whose `talent_ids` holds the talent's id, in registry
// order, and the statistics over those cards.
TalentDetail build_talent_detail(const Talent& talent, const Registry& registry,
                                 EntityLookups& lookups, const ProjectDirFn& project_dir);

}  // namespace zorv::types

// ---- JSON forms (written only) ----

template <> struct zorv::json::Describe<zorv::types::ProjectTalentChip> {
  using T = zorv::types::ProjectTalentChip;
  static constexpr std::string_view name = "ProjectTalentChip";
  static constexpr auto fields =
      ::zorv::json::field_table(field("id", &T::id), field("name", &T::name), field("monogram", &T::monogram),
                      field("color", &T::color));
};

template <> struct zorv::json::Describe<zorv::types::ProjectCard> {
  using T = zorv::types::ProjectCard;
  static constexpr std::string_view name = "ProjectCard";
  static constexpr auto fields = ::zorv::json::field_table(
      field("linear_issue_id", &T::linear_issue_id, OmitWhenAbsent()),
      field("linear_issue_identifier", &T::linear_issue_identifier, OmitWhenAbsent()),
      field("linear_issue_url", &T::linear_issue_url, OmitWhenAbsent()),
      field("id", &T::id), field("title", &T::title), field("client_id", &T::client_id),
      field("client_name", &T::client_name), field("client_monogram", &T::client_monogram),
      field("client_color", &T::client_color), field("talents", &T::talents),
      field("cover", &T::cover), field("cover_path", &T::cover_path), field("status", &T::status),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at),
      field("needs_default_rename", &T::needs_default_rename));
};

template <> struct zorv::json::Describe<zorv::types::ClientCard> {
  using T = zorv::types::ClientCard;
  static constexpr std::string_view name = "ClientCard";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("monogram", &T::monogram),
      field("color", &T::color), field("project_count", &T::project_count),
      field("chat_count", &T::chat_count), field("fact_count", &T::fact_count),
      field("memory_count", &T::memory_count), field("previews", &T::previews),
      field("last_active", &T::last_active));
};

template <> struct zorv::json::Describe<zorv::types::ClientStats> {
  using T = zorv::types::ClientStats;
  static constexpr std::string_view name = "ClientStats";
  static constexpr auto fields =
      ::zorv::json::field_table(field("projects", &T::projects), field("chats", &T::chats),
                      field("facts", &T::facts), field("memory_items", &T::memory_items));
};

template <> struct zorv::json::Describe<zorv::types::TalentCard> {
  using T = zorv::types::TalentCard;
  static constexpr std::string_view name = "TalentCard";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("monogram", &T::monogram),
      field("color", &T::color), field("talent_types", &T::talent_types),
      field("project_count", &T::project_count), field("fact_count", &T::fact_count),
      field("memory_count", &T::memory_count), field("picture", &T::picture),
      field("availability", &T::availability), field("holds", &T::holds),
      field("last_active", &T::last_active), field("previews", &T::previews));
};

template <> struct zorv::json::Describe<zorv::types::ClientDetail> {
  using T = zorv::types::ClientDetail;
  static constexpr std::string_view name = "ClientDetail";
  static constexpr auto fields =
      ::zorv::json::field_table(field("client", &T::client), field("profile", &T::profile),
                      field("linked_projects", &T::linked_projects), field("stats", &T::stats));
};

template <> struct zorv::json::Describe<zorv::types::TalentDetail> {
  using T = zorv::types::TalentDetail;
  static constexpr std::string_view name = "TalentDetail";
  static constexpr auto fields =
      ::zorv::json::field_table(field("talent", &T::talent), field("profile", &T::profile),
                      field("linked_projects", &T::linked_projects), field("stats", &T::stats));
};
