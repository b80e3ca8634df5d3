/*
 * Builds the context text that goes ahead of a chat message, and resolves the folder a chat review
 * works in. The prefix collects optional blocks in a fixed order and joins them with blank lines,
 * while the project digest reads each section and turns it into one line with a capped list of
 * labels. Reads that may throw go through one wrapper that turns a failure into a missing value,
 * so an unreadable source shortens the text instead of failing the turn. Nothing is kept between
 * calls.
 */
#include "app/chat_context.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/brain_context.hpp"
#include "board/board.hpp"
#include "core/text.hpp"
#include "memory/profile.hpp"
#include "memory/feed.hpp"
#include "planner/planner.hpp"
#include "prompt/surface_sources.hpp"
#include "registry/assets.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/home_digests.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {

using text::one_line_value;

using Json = nlohmann::json;

const std::string_view kHomeChatPreface =
    "[You are answering in ZORV's workspace chat - one conversation synced to the whole "
    "workspace: every project, client brain, look, and render. Answer workspace questions "
    "(status, comparisons, \"what changed lately\", cross-project patterns) from the WORKSPACE "
    "CONTEXT below, and say plainly when something isn't in it. When a FOCUS block is "
    "present, the user narrowed this question to that one project or client - answer about it "
    "only, using its context. Never invent projects, clients, looks, or renders that aren't "
    "listed. Hosted Explore (explore_search / explore_deal / explore_send_to_board), "
    "spawn_agents, and Brain tools (list_clients / list_talents / search_brain / add_memory / "
    "set_fact) are available here too - resolve a target project before pinning or spawning, "
    "and a Client/Talent id before writing a brain. Overnight / compile a client's brain: "
    "list_clients then write the brain THIS TURN (add_memory / set_fact). Do not stop after a "
    "Plan. Do not save a brain as a Look - a Look is a visual on the Looks tab.]";

namespace {

constexpr std::string_view kDigestExploreLine =
    "Explore: hosted catalog is live \xE2\x80\x94 call explore_search or explore_deal, then "
    "explore_send_to_board. Local vault is inspo_* and is separate.";
constexpr std::string_view kDigestDash = " \xE2\x80\x94 ";

// Catches every exception, not just AppError. The result wraps whatever the read returns, so a
// read that itself answers an optional or a pointer gives two levels, and callers must test or
// flatten both.
template <class F>
auto digest_read(F&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (...) {
    return std::nullopt;
  }
}

std::string more_suffix(std::size_t total, std::size_t shown) {
  // With 12 entries and 10 shown this gives ", +2 more"; with 10 of 10 it gives nothing. The
  // comparison also keeps the unsigned subtraction from wrapping when fewer entries exist than the
  // limit.
  return total > shown ? ", +" + std::to_string(total - shown) + " more" : std::string();
}

// Zero takes the plural, as in "0 files".
std::string plural_s(std::size_t n) { return n == 1 ? "" : "s"; }

// The first `shown` labels of `count` entries joined by `sep`.
std::string join_first(std::size_t count, std::size_t shown, std::string_view sep,
                       const std::function<std::string(std::size_t)>& label) {
  std::string out;
  // `label` is called only with indexes below both limits, so the callers' lambdas can index their
  // lists without a check.
  for (std::size_t i = 0; i < count && i < shown; ++i) {
    if (i) out += sep;
    out += label(i);
  }
  return out;
}

std::string digest_board_line(const board::Board& board) {
  if (board.items.empty()) return "Board: empty.";
  // These point into the board's own items, so they are valid only while `board` is left
  // unchanged.
  std::vector<const board::BoardItem*> photos;
  std::size_t notes = 0;
  // Counter and word share an index: by_status[2] counts "review". A status added to kWords needs
  // both array sizes and both loop limits raised with it.
  std::size_t by_status[4] = {0, 0, 0, 0};
  static constexpr std::string_view kWords[4] = {"approved", "denied", "review", "maybe"};
  for (const auto& item : board.items) {
    // Other kinds count only towards the total. Five items with two photos and one note read "5
    // items (2 photos, 1 notes)".
    if (item.kind == "photo") photos.push_back(&item);
    if (item.kind == "note") ++notes;
    // A status outside the four words is missing from the totals but still appears beside its
    // photo in the label below.
    if (item.status)
      for (std::size_t w = 0; w < 4; ++w)
        if (*item.status == kWords[w]) ++by_status[w];
  }
  std::string statuses;
  for (std::size_t w = 0; w < 4; ++w) {
    // Statuses nobody uses are left out, so two approved and one maybe give "2 approved, 1 maybe".
    if (!by_status[w]) continue;
    if (!statuses.empty()) statuses += ", ";
    statuses += std::to_string(by_status[w]) + " " + std::string(kWords[w]);
  }
  const std::string labels = join_first(photos.size(), kDigestPhotos, ", ", [&](std::size_t i) {
    const board::BoardItem& p = *photos[i];
    // A photo without a source still takes its place in the list, shown as "?", so the labels
    // agree with the photo count.
    std::string label = p.src ? one_line_value(*p.src) : "?";
    if (p.status) label += " (" + one_line_value(*p.status) + ")";
    return label;
  });
  return "Board: " + std::to_string(board.items.size()) + " items (" + std::to_string(photos.size()) +
         " photos, " + std::to_string(notes) + " notes)" +
         (statuses.empty() ? "" : ". Status: " + statuses) + ". Photos: " + labels +
         more_suffix(photos.size(), kDigestPhotos);
}

std::string digest_shotlist_line(const std::vector<prompt::Shotlist>& lists) {
  if (lists.empty()) return "Shotlist: none yet.";
  const std::string labels = join_first(lists.size(), kDigestShotlists, "; ", [&](std::size_t i) {
    const prompt::Shotlist& list = lists[i];
    std::string sections;
    for (const auto& section : list.sections) {
      if (!sections.empty()) sections += ", ";
      sections += one_line_value(section.title);
    }
    const auto captured = std::count_if(list.shots.begin(), list.shots.end(),
                                        [](const prompt::Shot& s) { return s.status == "captured"; });
    // A list named Day 1 without sections, with four shots of which two are captured, reads "Day
    // 1" (sections: none; 4 shots, 2 captured).
    return "\"" + one_line_value(list.title) + "\" (sections: " + (sections.empty() ? "none" : sections) +
           "; " + std::to_string(list.shots.size()) + " shots, " + std::to_string(captured) +
           " captured)";
  });
  return "Shotlist: " + std::to_string(lists.size()) + " list" + plural_s(lists.size()) +
         std::string(kDigestDash) + labels + more_suffix(lists.size(), kDigestShotlists);
}

std::string digest_looks_line(const std::vector<workspace::DirectionSummary>& looks) {
  if (looks.empty()) return "Looks: none yet.";
  return "Looks: " + std::to_string(looks.size()) + std::string(kDigestDash) +
         join_first(looks.size(), kDigestLooks, ", ",
                    [&](std::size_t i) { return "\"" + one_line_value(looks[i].name) + "\""; }) +
         more_suffix(looks.size(), kDigestLooks);
}

std::string digest_assets_line(const std::vector<types::AssetEntry>& assets) {
  if (assets.empty()) return "Assets: none yet.";
  return "Assets: " + std::to_string(assets.size()) + " file" + plural_s(assets.size()) +
         std::string(kDigestDash) +
         join_first(assets.size(), kDigestAssets, ", ",
                    [&](std::size_t i) { return one_line_value(assets[i].filename); }) +
         more_suffix(assets.size(), kDigestAssets);
}

// A post field as text: a string as it is, absent or null as nothing, any other value as JSON.
std::string post_field_text(const planner::PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  if (it == post.end() || it->is_null()) return {};
  if (it->is_string()) return one_line_value(it->get_ref<const std::string&>());
  // The indent of -1 keeps the JSON on one line, and the replace handler swaps invalid UTF-8 for a
  // substitute character where the default handler would throw and lose the digest.
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string digest_planner_line(const std::vector<planner::PlannedPost>& posts) {
  // There is no wording for an empty list here; the caller leaves the line out when the project
  // has no posts.
  return "Planner: " + std::to_string(posts.size()) + " post" + plural_s(posts.size()) +
         std::string(kDigestDash) +
         join_first(posts.size(), kDigestPosts, "; ",
                    [&](std::size_t i) {
                      // Fields that are missing leave their place empty, so a post without a
                      // status ends in "()".
                      return post_field_text(posts[i], "date") + " " +
                             post_field_text(posts[i], "platform") + " (" +
                             post_field_text(posts[i], "status") + ")";
                    }) +
         more_suffix(posts.size(), kDigestPosts);
}

std::string digest_brain_line(const std::string& client_id) {
  // The shortened id stands in for the name until the registry supplies one, and remains when the
  // registry cannot be read or does not list the client.
  std::string name(text::cut_to_chars(client_id, kShownIdChars));
  if (auto reg = digest_read([] { return registry::load_registry_shared(); }); reg && *reg) {
    for (const auto& c : (*reg)->clients)
      if (c.id == client_id) {
        name = c.name;
        break;
      }
  }
  std::vector<types::ProfileFact> facts;
  // A profile that fails to load and one that is absent both leave `facts` empty, and the line
  // then reports 0 essentials. The memory feed below is handled the same way.
  if (auto profile = digest_read([&] { return memory::load_profile(client_id); }); profile && *profile)
    facts = std::move((*profile)->facts);
  std::vector<types::MemoryItem> memories;
  if (auto feed = digest_read([&] { return memory::read_memory_feed(client_id); }); feed && *feed)
    memories = std::move(**feed);

  // Pointers are sorted so that the facts themselves are not moved or copied.
  std::vector<const types::ProfileFact*> ordered;
  ordered.reserve(facts.size());
  for (const auto& f : facts) ordered.push_back(&f);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    // False sorts before true, so facts with the key "identity" lead, then pinned ones, then the
    // rest, and the stable sort keeps profile order within a group. Tone, identity and a pinned
    // palette come out as identity, palette, tone.
    return std::pair(a->key != "identity", !a->pinned) < std::pair(b->key != "identity", !b->pinned);
  });
  const std::string essentials = join_first(ordered.size(), kDigestFacts, "; ", [&](std::size_t i) {
    // The cut is made on the raw value text, before it is put on one line, so the limit counts the
    // characters of the original.
    return one_line_value(ordered[i]->key) + "=" +
           one_line_value(text::cut_to_chars(memory::fact_value_text(ordered[i]->value), kDigestFactChars));
  });

  // Newest first by the timestamp texts, ties in feed order: only the first three are needed.
  std::vector<const types::MemoryItem*> newest;
  for (const auto& m : memories) {
    // The list is kept in descending order, and upper_bound finds the place after equal
    // timestamps, which is what keeps ties in feed order.
    auto at = std::upper_bound(newest.begin(), newest.end(), &m, [](const auto* x, const auto* y) {
      return x->created_at > y->created_at;
    });
    // An entry that would land past the end of a full list is older than, or tied with, everything
    // kept, so it is skipped.
    if (static_cast<std::size_t>(at - newest.begin()) >= kDigestMemories) continue;
    newest.insert(at, &m);
    // The list may be one too long for a moment. With a limit of three and timestamps b, d, a, c,
    // the list grows to d, b, a; c goes in second and a drops off, leaving d, c, b.
    if (newest.size() > kDigestMemories) newest.pop_back();
  }
  const std::string recent = join_first(newest.size(), kDigestMemories, " | ", [&](std::size_t i) {
    return one_line_value(text::cut_to_chars(newest[i]->text, kDigestMemoryChars));
  });

  // The counts cover everything loaded, while the two lists are cut without a "+N more" note, so
  // the counts are the only sign that entries were left out.
  return "Brain (client \"" + one_line_value(name) + "\" id=" + one_line_value(client_id) +
         "): " + std::to_string(facts.size()) + " essentials, " + std::to_string(memories.size()) +
         " memories." + (essentials.empty() ? "" : " Essentials: " + essentials + ".") +
         (recent.empty() ? "" : " Recent: " + recent + ".") +
         " Offer add_memory / set_fact when you learn something durable \xE2\x80\x94 ask first.";
}

}  // namespace

std::string project_section_digest(std::string_view project_id) {
  const std::string id(project_id);
  // A board that cannot be read becomes an empty one, so its line reads "Board: empty." in both
  // cases. Shotlists and assets fall back in the same way.
  const board::Board board =
      digest_read([&] { return board::peek_board(id); })
          .value_or(board::Board{});
  const std::vector<prompt::Shotlist> lists =
      digest_read([&] { return prompt::surface_sources()->load_shotlists(id); })
          .value_or(std::vector<prompt::Shotlist>{});
  // This read is not wrapped: its result is tested where the looks line is made, and a failure
  // there counts as no looks.
  auto looks = workspace::neighbours::list_directions(id);
  const std::vector<types::AssetEntry> assets =
      digest_read([&] { return registry::list_project_assets(id); })
          .value_or(std::vector<types::AssetEntry>{});
  const std::optional<types::Project> project = digest_read([&] { return registry::get_project(id); });
  std::vector<planner::PlannedPost> posts;
  // Posts are listed by organisation, so a project without one, or one that could not be read,
  // gets no planner line.
  if (project && project->org_id) {
    if (auto all = digest_read([&] { return planner::list(*project->org_id); })) {
      for (auto& post : *all) {
        const auto pid = post.find("project_id");
        // The type test must come before get_ref, which throws on a value that is not a string.
        // Posts with no project or another project's id are dropped.
        if (pid != post.end() && pid->is_string() && pid->get_ref<const std::string&>() == id)
          posts.push_back(std::move(post));
      }
    }
  }

  std::string lines(kDigestExploreLine);
  auto add = [&lines](const std::string& line) {
    // The break goes in front of each line, so the text has none at its end and the closing marker
    // can supply its own.
    lines += '\n';
    lines += line;
  };
  add(digest_board_line(board));
  add(digest_shotlist_line(lists));
  add(digest_looks_line(looks ? *looks : std::vector<workspace::DirectionSummary>{}));
  add(digest_assets_line(assets));
  if (!posts.empty()) add(digest_planner_line(posts));
  // An unreadable project takes the same branch as one without a client.
  add(project && project->client_id
          ? digest_brain_line(*project->client_id)
          : std::string("Brain: no client linked. Link a client to use brand memory."));
  return "[ZORV project state \xE2\x80\x94 live digest of this project's sections. Act on it via the "
         "PROJECT SECTION ACTIONS protocol in your instructions.]\n" +
         lines + "\n[End of project state]";
}

// The order is fixed: home preface and digests, session identity, client brain, then talents. A
// home chat has at least the preface, so nullopt is possible only elsewhere.
std::optional<std::string> assemble_context_prefix(
    bool is_home, const std::optional<std::string>& org_id, const std::optional<ChatFocus>& focus,
    const std::optional<std::string>& session_identity, const std::optional<std::string>& client_id,
    const std::vector<std::string>& talent_ids, const std::string& message,
    const std::optional<std::string>& project_id) {
  std::vector<std::string> blocks;
  auto add_if = [&blocks](std::optional<std::string> block) {
    if (block) blocks.push_back(std::move(*block));
  };
  if (is_home) {
    blocks.emplace_back(kHomeChatPreface);
    // A focus replaces both workspace-wide digests. A project focus brings its own block, and any
    // other kind adds none at this point.
    if (!focus) {
      // The digest is optional in itself, so digest_read gives an optional within an optional;
      // value_or folds a failed read and an absent digest into one empty value.
      add_if(digest_read([&] { return workspace::assemble_home_context(org_id); }).value_or(std::nullopt));
      add_if(digest_read([&] { return workspace::assemble_home_clients_digest(org_id); })
                 .value_or(std::nullopt));
    } else if (focus->first == "project") {
      add_if(digest_read([&] { return workspace::assemble_home_project_focus(focus->second); })
                 .value_or(std::nullopt));
    }
  }
  if (session_identity) blocks.push_back(*session_identity);
  // One set is taken for the whole prefix, so the client and talent blocks come from the same
  // builders even if another set is installed meanwhile.
  const std::shared_ptr<const BrainContextSources> brains = brain_context_sources();
  if (client_id)
    add_if(digest_read([&] { return brains->assemble_context_scoped(*client_id, message, project_id); }));
  if (!talent_ids.empty()) {
    std::shared_ptr<const types::Registry> reg;
    // Read once for all talents. If that fails, `reg` stays null and the loop adds nothing.
    if (auto read = digest_read([] { return registry::load_registry_shared(); })) reg = *read;
    // The limit counts positions in `talent_ids`, not blocks produced, so an unknown id uses up a
    // place and no later talent moves up.
    for (std::size_t i = 0; i < talent_ids.size() && i < kPrefixTalents; ++i) {
      if (!reg) continue;
      const auto t = std::find_if(reg->talents.begin(), reg->talents.end(),
                                  [&](const types::Talent& x) { return x.id == talent_ids[i]; });
      if (t == reg->talents.end()) continue;
      add_if(digest_read([&] {
        return brains->assemble_context_as(t->id, t->name, "TALENT", kTalentBrainBudget, message,
                                           project_id);
      }));
    }
    // Counts only the ids past the limit: two beyond it give "[+2 more linked talent not
    // included]". Talents skipped inside the limit are not mentioned.
    if (talent_ids.size() > kPrefixTalents)
      blocks.push_back("[+" + std::to_string(talent_ids.size() - kPrefixTalents) +
                       " more linked talent not included]");
  }
  if (blocks.empty()) return std::nullopt;
  std::string out;
  for (const auto& b : blocks) {
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  return out;
}

std::expected<std::filesystem::path, AppError> chat_review_context_dir(std::string_view context_id) {
  // Both prefixes are seven characters long. An id such as "client:acme" resolves to a chat scope
  // folder under the workspaces root, as "home" does; any other id is taken as a workspace folder.
  const bool entity = context_id.size() >= 7 &&
                      (context_id.starts_with("client:") || context_id.starts_with("talent:"));
  if (context_id == "home" || entity) {
    auto root = workspace::workspaces_root();
    if (!root) return std::unexpected(std::move(root.error()));
    return workspace::chat_scope_dir_in(*root, context_id);
  }
  // The id is about to become part of a path, so it has to pass the segment check first, and a
  // refusal is returned before a path is built.
  if (auto ok = fsutil::safe_segment(context_id); !ok) return std::unexpected(ok.error());
  return workspace::workspace_dir_path(context_id);
}

}  // namespace zorv::app
