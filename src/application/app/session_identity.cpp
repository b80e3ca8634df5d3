/*
 * Builds the bracketed session line in two stages: lookups turn a workspace or focus id into
 * names, and a pure formatter turns names into text. resolve_session_identity picks the scope,
 * reads the date once and passes it down, so a fallback block carries the same day as the block it
 * replaces. Failed reads become empty results here: a missing registry costs only the client and
 * talent phrases, while an unreadable project drops the whole project block.
 */
#include "app/session_identity.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "types/registry.hpp"

namespace zorv::app {

using text::one_line_value;

namespace {

std::string shown_id(std::string_view id) { return std::string(text::cut_to_chars(id, kShownIdChars)); }

// Flattens before capping, so the limit counts the characters that are finally shown, ellipsis
// included.
std::string capped_value(std::string_view name, std::size_t max) {
  return cap_name(one_line_value(name), max);
}

std::shared_ptr<const types::Registry> read_registry_for_identity() {
  try {
    return registry::load_registry_shared();
  } catch (...) {
    return nullptr;
  }
}

// Returns nothing only when the project read throws; the caller decides whether that means no
// block or the plain home one.
std::optional<std::string> project_identity(std::string_view kind, std::string_view project_id,
                                            const std::string& today) {
  types::Project project;
  try {
    project = registry::get_project(project_id);
  } catch (...) {
    return std::nullopt;
  }
  const std::shared_ptr<const types::Registry> shared = read_registry_for_identity();
  const types::Registry empty;
  // `reg` borrows from `shared` or `empty`, so both must stay in scope until the block is built.
  const types::Registry& reg = shared ? *shared : empty;
  std::optional<NamedRef> client;
  if (project.client_id) {
    for (const auto& c : reg.clients)
      if (c.id == *project.client_id) {
        client = NamedRef{c.name, c.id};
        break;
      }
  }
  std::vector<std::string> talents;
  // Walks the project's ids, not the registry, so the project's order decides which two talents
  // are named later. Ids without a registry entry are skipped and do not count towards the "more"
  // figure.
  for (const auto& id : project.talent_ids)
    for (const auto& t : reg.talents)
      if (t.id == id) {
        talents.push_back(t.name);
        break;
      }
  return session_identity_block(kind, NamedRef{project.title, project.id}, client, talents, today);
}

}  // namespace

std::string cap_name(std::string_view name, std::size_t max) {
  return text::truncate_chars_ellipsis_included(name, max);
}

std::string local_today() {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock().now_utc());
  const std::time_t t = static_cast<std::time_t>(now.time_since_epoch().count());
  // localtime_r does not re-read TZ by itself.
  tzset();
  std::tm local{};
  // A time that cannot be converted yields a fixed, well-formed date instead of an error.
  if (!localtime_r(&t, &local)) return "1970-01-01";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

std::string session_identity_block(std::string_view kind, const std::optional<NamedRef>& project,
                                   const std::optional<NamedRef>& client,
                                   const std::vector<std::string>& talents, std::string_view today) {
  std::vector<std::string> phrases;
  auto quoted = [](const NamedRef& ref, std::size_t cap) {
    return "\"" + capped_value(ref.name, cap) + "\" (id " + shown_id(one_line_value(ref.id)) + ")";
  };
  if (kind == "home-project") {
    if (project)
      phrases.push_back("you are in the home workspace chat, focused on project " +
                        quoted(*project, kSessionProjectNameChars));
  } else if (kind == "project") {
    if (project) phrases.push_back("you are in project " + quoted(*project, kSessionProjectNameChars));
  } else if (kind == "home-client") {
    if (client)
      phrases.push_back("you are in the home workspace chat, focused on client " +
                        quoted(*client, kSessionClientNameChars));
  } else {
    phrases.emplace_back(
        "you are in the home workspace chat (whole-workspace scope, no project or client focus)");
  }
  // Any unrecognised kind counts as plain home, matching the final else above; such a block
  // ignores the client and talents even if they are passed.
  const bool plain_home = kind != "project" && kind != "home-project" && kind != "home-client";
  if (!plain_home && kind != "home-client") {
    if (client) phrases.push_back("for client " + quoted(*client, kSessionClientNameChars));
    // Names at most two talents and counts the rest: five linked talents give the first two names
    // and " (+3 more)", two give no suffix.
    if (!talents.empty()) {
      std::string names = capped_value(talents[0], kSessionTalentNameChars);
      if (talents.size() > 1) names += ", " + capped_value(talents[1], kSessionTalentNameChars);
      std::string phrase = "talents: " + names;
      if (talents.size() > 2) phrase += " (+" + std::to_string(talents.size() - 2) + " more)";
      phrases.push_back(std::move(phrase));
    }
  }
  phrases.push_back("Today is " + std::string(today) + ".");
  phrases.emplace_back(
      plain_home
          ? "Never ask or guess which project or client you are in \xE2\x80\x94 this chat spans the "
            "whole workspace."
          : "Never ask or guess which project or client you are in; if a name is ambiguous, use "
            "the id above.");
  std::string joined;
  for (const auto& p : phrases) {
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  return "[SESSION \xE2\x80\x94 " + joined + "]";
}

// A project chat can end without a block, but a home chat falls back to the plain home text when
// its focus is unreadable, unknown or of another kind.
std::optional<std::string> resolve_session_identity(std::string_view workspace_id, bool is_home,
                                                    const std::optional<ChatFocus>& focus) {
  const std::string today = local_today();
  auto plain_home = [&] { return session_identity_block("home", std::nullopt, std::nullopt, {}, today); };
  if (!is_home) return project_identity("project", workspace_id, today);
  if (focus && focus->first == "project") {
    if (auto block = project_identity("home-project", focus->second, today)) return block;
    return plain_home();
  }
  if (focus && focus->first == "client") {
    // `reg` keeps the registry alive while `c` refers into it; an id that matches no client leaves
    // the loop and reaches the plain home return.
    if (auto reg = read_registry_for_identity()) {
      for (const auto& c : reg->clients)
        if (c.id == focus->second)
          return session_identity_block("home-client", std::nullopt, NamedRef{c.name, focus->second},
                                        {}, today);
    }
    return plain_home();
  }
  return plain_home();
}

}  // namespace zorv::app
