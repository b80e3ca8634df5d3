/*
 * Turns feedback that guests leave on shared work into local edits of boards, shot lists and
 * comments. apply_change_checked reads one pulled payload, sends shot toggles to
 * apply_onset_toggle and other kinds to a board item or the comment list, after resolving a
 * project that belongs to the feedback's workspace. Each project keeps its applied feedback ids in
 * a capped ledger file that spills into an archive; the id is looked up there before the edit and
 * recorded after it, so a repeated delivery is dropped. A GuestApplied comes back only when
 * something changed. The mention helpers stand apart: they compare two comment lists and pick out
 * new comments that address a user.
 */
#include "sync/guest_feedback.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync::guest_feedback {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using registry::comments::Comment;

// Turns a failed status into a throw, so a ledger write that fails stops the caller instead of
// passing unnoticed.
void gf_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

fs::path ledger_path(std::string_view project_id) {
  return workspace::project_dir_path(project_id) / std::string(kLedgerFile);
}
fs::path archive_path(std::string_view project_id) {
  return workspace::project_dir_path(project_id) / std::string(kArchiveFile);
}

// The file's bytes, or none when it does not exist; other read errors are thrown.
std::optional<std::string> read_if_present(const fs::path& file) {
  std::expected<std::string, AppError> bytes = fsutil::read_file_bytes(file);
  if (bytes) return std::move(*bytes);
  if (bytes.error().io_kind() == IoKind::NotFound) return std::nullopt;
  throw std::move(bytes.error());
}

// One archived id per line, each a JSON string, so that an id holding a line break stays whole.
bool archive_holds(std::string_view project_id, std::string_view feedback_id) {
  // The wanted id is serialized the same way mark_applied writes it, so comparing whole lines byte
  // by byte is enough and no line has to be parsed.
  const std::optional<std::string> bytes = read_if_present(archive_path(project_id));
  if (!bytes) return false;
  const std::string wanted = Json(std::string(feedback_id)).dump();
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    // Without a further line break `end` is npos and substr yields the whole rest, so a last line
    // lacking its newline is still compared before the loop ends.
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// An empty workspace id matches nothing, not even a project whose org_id is set but empty; a
// project without an org_id belongs to no workspace here.
bool eligible(const types::Project& project, std::string_view workspace_id) {
  return !workspace_id.empty() && project.org_id && *project.org_id == workspace_id;
}

// The project id and the rest of `ref` split at its first `sep`, when text follows it.
std::optional<std::pair<std::string_view, std::string_view>> split_ref(std::string_view ref,
                                                                       char sep) {
  // Splits at the first separator only: "p1:a:b" gives "p1" and "a:b", while "p1:" gives none. The
  // parts are views into `ref`, which must outlive them.
  const std::size_t at = ref.find(sep);
  if (at == std::string_view::npos || at + 1 >= ref.size()) return std::nullopt;
  return std::pair{ref.substr(0, at), ref.substr(at + 1)};
}

// The pointer refers into `registry`, so it is valid only while the caller keeps that registry
// alive and unmodified.
const types::Project* eligible_project(const types::Registry& registry, std::string_view id,
                                       std::string_view workspace_id) {
  for (const types::Project& p : registry.projects) {
    if (p.id == id && eligible(p, workspace_id)) return &p;
  }
  return nullptr;
}

const types::BoardItem* find_item(const types::Board& board, std::string_view id) {
  for (const types::BoardItem& item : board.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// What the feedback is about, by preference: the media id it names, the src of the resolved board
// item, the raw item_ref, else the empty text. It becomes the target_id of a guest comment and the
// label in the notice.
std::string asset_reference(const GuestFeedback& feedback, const BoardTarget& target,
                            const types::Board& board) {
  if (feedback.media_id) return *feedback.media_id;
  if (target.item_id) {
    if (const types::BoardItem* item = find_item(board, *target.item_id); item && item->src)
      return *item->src;
  }
  if (feedback.item_ref) return *feedback.item_ref;
  return "";
}

// Underscore counts as part of a word but a hyphen does not, so "@ann_b" does not mention "ann"
// while "@ann-b" does.
bool is_word_char(char32_t c) { return c == U'_' || unicode::is_alphanumeric(c); }

// The character that ends just before byte `pos`.
char32_t char_before(std::string_view s, std::size_t pos) {
  // `pos` must be above 0. Steps back over UTF-8 continuation bytes (10xxxxxx), four bytes in all
  // at most, to where the character starts; for a two-byte letter ending at `pos` that is pos - 2.
  // Decoding the last byte alone would misjudge a non-ASCII letter before an "@".
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && pos - start < 4)
    --start;
  std::size_t at = start;
  return text::next_code_point(s.substr(0, pos), at);
}

// The text up to its first white space, or all of it when there is none; text that starts with
// white space gives an empty word, so callers trim first.
std::string_view first_word(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (text::is_white_space(text::next_code_point(s, next))) return s.substr(0, pos);
    pos = next;
  }
  return s;
}

}  // namespace

// Limits are in bytes, not characters, and a value exactly at its limit passes. Strokes are
// measured by their serialized length, the form merge_guest_comment stores.
std::expected<GuestFeedback, std::string> read_feedback(const Json& payload) {
  std::expected<GuestFeedback, json::JsonError> read = json::from_value<GuestFeedback>(payload);
  if (!read) return std::unexpected(read.error().message());
  if (read->text && read->text->size() > kMaxTextBytes) return std::unexpected("text is too long");
  if (read->guest_name.size() > kMaxGuestNameBytes)
    return std::unexpected("guest_name is too long");
  if (read->strokes && read->strokes->dump().size() > kMaxStrokesBytes)
    return std::unexpected("strokes are too large");
  return std::move(*read);
}

// A missing file is an empty ledger, but one that does not parse throws: treating it as empty
// would let old feedback apply again.
std::vector<std::string> load_ledger(std::string_view project_id) {
  const std::optional<std::string> bytes = read_if_present(ledger_path(project_id));
  if (!bytes) return {};
  std::expected<std::vector<std::string>, json::JsonError> ids =
      json::from_text<std::vector<std::string>>(*bytes);
  if (!ids) throw ids.error().to_app_error();
  return std::move(*ids);
}

// The ledger holds the newest ids, so the archive is scanned only when the id is not there.
bool already_applied(std::string_view project_id, std::string_view feedback_id) {
  const std::vector<std::string> ids = load_ledger(project_id);
  if (std::find(ids.begin(), ids.end(), feedback_id) != ids.end()) return true;
  return archive_holds(project_id, feedback_id);
}

void mark_applied(std::string_view project_id, std::string_view feedback_id) {
  std::vector<std::string> ids = load_ledger(project_id);
  if (std::find(ids.begin(), ids.end(), feedback_id) != ids.end()) return;
  // New ids go to the back, so the front holds the oldest. With a full ledger one more id makes
  // kLedgerCap + 1, and exactly one, the oldest, moves to the archive.
  ids.emplace_back(feedback_id);
  if (ids.size() > kLedgerCap) {
    const auto evicted = static_cast<std::ptrdiff_t>(ids.size() - kLedgerCap);
    // Archived first: a crash before the rewrite leaves the id in both, never in neither.
    const fs::path archive = archive_path(project_id);
    for (auto it = ids.begin(); it != ids.begin() + evicted; ++it)
      gf_check(fsutil::append_jsonl(archive, Json(*it).dump()));
    ids.erase(ids.begin(), ids.begin() + evicted);
  }
  gf_check(fsutil::write_atomic(ledger_path(project_id), Json(ids).dump()));
}

// A blank name shows as "Client · Guest"; otherwise the name appears with its outer white space
// removed.
std::string display_author(std::string_view guest_name) {
  const std::string_view name = text::trim(guest_name);
  return fmt::format("Client \u00b7 {}", name.empty() ? std::string_view("Guest") : name);
}

// Any kind not listed, an unknown one included, falls back to "guest_comment".
std::string inbox_kind(std::string_view feedback_kind) {
  if (feedback_kind == "pick") return "guest_pick";
  if (feedback_kind == "reject") return "guest_reject";
  if (feedback_kind == "approve") return "guest_approve";
  if (feedback_kind == "onset_toggle") return "guest_onset";
  return "guest_comment";
}

// A ref with a project prefix is settled first, without checking that the item is on that board.
// Otherwise projects are tried in registry order, and the first with any match wins: by item id,
// by a photo's src, then by a file in its images folder. So a media match in an early project
// beats an item match in a later one.
std::optional<BoardTarget> resolve_target(const GuestFeedback& feedback) {
  const types::Registry registry = registry::load_registry();
  const std::string_view ws = feedback.workspace_id;
  if (feedback.item_ref) {
    // Both separators are tried because the first may split in the wrong place: "p1/a:b" gives
    // "p1/a" at the colon, which is no project, and then "p1" with "a:b" at the slash.
    for (char sep : {':', '/'}) {
      if (auto parts = split_ref(*feedback.item_ref, sep);
          parts && eligible_project(registry, parts->first, ws)) {
        return BoardTarget{std::string(parts->first), std::string(parts->second)};
      }
    }
  }
  for (const types::Project& project : registry.projects) {
    if (!eligible(project, ws)) continue;
    const types::Board board = board::load_board(project.id);
    if (feedback.item_ref) {
      if (const types::BoardItem* item = find_item(board, *feedback.item_ref))
        return BoardTarget{project.id, item->id};
    }
    if (!feedback.media_id) continue;
    for (const types::BoardItem& item : board.items) {
      if (item.kind == "photo" && item.src == *feedback.media_id)
        return BoardTarget{project.id, item.id};
    }
    // The media id comes from the payload and becomes part of a path, so it must pass as a single
    // segment before it is joined. The error_code overload makes a failing lookup count as no file
    // rather than throw.
    if (fsutil::safe_segment(*feedback.media_id)) {
      std::error_code ec;
      const fs::path file = workspace::project_dir_path(project.id) / "images" / *feedback.media_id;
      // The file belongs to the project but no board item shows it, so the target has no item id:
      // a comment can still attach to the media, while a decision has nothing to change.
      if (fs::exists(file, ec)) return BoardTarget{project.id, std::nullopt};
    }
  }
  return std::nullopt;
}

namespace {

// The first shot with this id wins, in list order; the index is the list's position in what
// shotlist::load returned.
std::optional<ShotTarget> find_shot(std::string_view project_id, std::string_view shot_id) {
  const std::vector<types::Shotlist> lists = shotlist::load(project_id);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (const types::Shot& shot : lists[i].shots) {
      if (shot.id == shot_id) return ShotTarget{std::string(project_id), i, shot.id};
    }
  }
  return std::nullopt;
}

}  // namespace

// Unlike resolve_target, a prefixed ref counts only if the shot exists in that project. When it
// does not, the whole ref, prefix included, is tried as a shot id in each project of the
// workspace.
std::optional<ShotTarget> resolve_shot_target(const GuestFeedback& feedback) {
  if (!feedback.item_ref) return std::nullopt;
  const std::string_view ref = text::trim(*feedback.item_ref);
  if (ref.empty()) return std::nullopt;
  const types::Registry registry = registry::load_registry();
  const std::string_view ws = feedback.workspace_id;
  for (char sep : {':', '/'}) {
    if (auto parts = split_ref(ref, sep); parts && eligible_project(registry, parts->first, ws)) {
      if (std::optional<ShotTarget> found = find_shot(parts->first, parts->second)) return found;
    }
  }
  for (const types::Project& project : registry.projects) {
    if (!eligible(project, ws)) continue;
    if (std::optional<ShotTarget> found = find_shot(project.id, ref)) return found;
  }
  return std::nullopt;
}

// False means nothing changed: the item is gone, the kind is no decision, or the item is already
// in that state. A pick sets its own flag and leaves the status alone, so an item can be picked
// and denied at once.
bool apply_decision_to_item(types::Board& board, std::string_view item_id, std::string_view kind) {
  auto it = std::find_if(board.items.begin(), board.items.end(),
                         [&](const types::BoardItem& item) { return item.id == item_id; });
  if (it == board.items.end()) return false;
  if (kind == "pick") {
    if (it->client_pick.value_or(false)) return false;
    it->client_pick = true;
    return true;
  }
  std::string_view status;
  if (kind == "reject") status = "denied";
  else if (kind == "approve") status = "approved";
  else return false;
  if (it->status.has_value() && *it->status == status) return false;
  it->status = std::string(status);
  return true;
}

// A comment whose id is already in the list is not added again, so merging the same feedback twice
// leaves one comment.
bool merge_guest_comment(std::vector<Comment>& comments, const GuestFeedback& feedback,
                         std::string_view asset_ref) {
  if (std::any_of(comments.begin(), comments.end(),
                  [&](const Comment& c) { return c.id == feedback.id; }))
    return false;
  Comment c;
  c.id = feedback.id;
  // The id comes from the share, "guest:s1" for share "s1", so everyone commenting through one
  // share has the same user id and only the displayed name tells them apart.
  c.user_id = "guest:" + feedback.share_id;
  c.guest_actor_id = c.user_id;
  c.user_name = display_author(feedback.guest_name);
  c.target_type = "asset";
  c.target_id = std::string(asset_ref);
  c.text = feedback.text.value_or("");
  c.pin_x = feedback.at_x;
  c.pin_y = feedback.at_y;
  c.at_time_s = feedback.at_time_s;
  if (feedback.strokes && feedback.strokes->is_array() && !feedback.strokes->empty())
    c.annotation = feedback.strokes->dump();
  c.resolved = false;
  c.timestamp = text::trim(feedback.created_at).empty() ? timefmt::now_rfc3339()
                                                        : feedback.created_at;
  comments.push_back(std::move(c));
  return true;
}

// Anything but the listed words means done: no text, blank text and "xyz" all check the shot off,
// while " Undone " clears it, as white space and ASCII case are ignored.
bool onset_toggle_done(const std::optional<std::string>& text_value) {
  const std::string_view t = text::trim(text_value ? std::string_view(*text_value) : "done");
  if (t.empty()) return true;
  const std::string lower = text::to_ascii_lowercase(t);
  return !(lower == "0" || lower == "todo" || lower == "clear" || lower == "false" ||
           lower == "undone" || lower == "cleared");
}

bool apply_onset_toggle_to_list(types::Shotlist& list, std::string_view shot_id, bool done) {
  auto it = std::find_if(list.shots.begin(), list.shots.end(),
                         [&](const types::Shot& s) { return s.id == shot_id; });
  // A skipped shot keeps its status; a guest's toggle does not bring it back into the list.
  if (it == list.shots.end() || it->status == "skipped") return false;
  const std::string_view next = done ? "captured" : "todo";
  if (it->status == next) return false;
  it->status = std::string(next);
  return true;
}

std::optional<GuestApplied> apply_onset_toggle(const GuestFeedback& feedback, const Guard& guard) {
  const std::optional<ShotTarget> target = resolve_shot_target(feedback);
  if (!target) return std::nullopt;
  if (already_applied(target->project_id, feedback.id)) return std::nullopt;
  shotlist::ShotlistsDocument doc = shotlist::load_document(target->project_id);
  const auto holds = [&](const types::Shotlist& l) {
    return std::any_of(l.shots.begin(), l.shots.end(),
                       [&](const types::Shot& s) { return s.id == target->shot_id; });
  };
  // The list is found again by shot id in the freshly loaded document, since that document's lists
  // and revision are what gets saved; the index from find_shot belongs to an earlier load.
  const auto list = std::find_if(doc.lists.begin(), doc.lists.end(), holds);
  if (list == doc.lists.end()) return std::nullopt;
  const bool done = onset_toggle_done(feedback.text);
  std::string label;
  for (const types::Shot& s : list->shots) {
    if (s.id == target->shot_id) {
      label = std::string(text::trim(s.title));
      break;
    }
  }
  if (label.empty()) label = target->shot_id;
  const bool changed = apply_onset_toggle_to_list(*list, target->shot_id, done);
  (void)shotlist::save_silent_if_revision_checked(
      target->project_id, doc.lists, doc.revision,
      [&] { guard(shotlist::kDocumentKind, target->project_id); });
  mark_applied(target->project_id, feedback.id);
  // A toggle on a skipped shot, or one already in the wanted state, yields no notice although its
  // id is now recorded.
  if (!changed) return std::nullopt;
  const std::string author = display_author(feedback.guest_name);
  GuestApplied out;
  out.project_id = target->project_id;
  out.kind = feedback.kind;
  out.author = author;
  out.message = done ? fmt::format("{} checked off {}", author, label)
                     : fmt::format("{} un-checked {}", author, label);
  out.target = target->shot_id;
  out.shotlists_changed = true;
  return out;
}

std::optional<GuestApplied> apply_change_checked(std::string_view op,
                                                 const std::optional<Json>& payload,
                                                 const Guard& guard) {
  if (op != "upsert" || !payload) return std::nullopt;
  std::expected<GuestFeedback, std::string> read = read_feedback(*payload);
  if (!read) return std::nullopt;
  const GuestFeedback& feedback = *read;
  if (text::trim(feedback.id).empty()) return std::nullopt;
  if (feedback.kind == "onset_toggle") return apply_onset_toggle(feedback, guard);

  const std::optional<BoardTarget> target = resolve_target(feedback);
  // Nothing is recorded for feedback without a target, so a later delivery can still apply once
  // its project or item is present locally.
  if (!target) return std::nullopt;
  const std::string& project = target->project_id;
  if (already_applied(project, feedback.id)) return std::nullopt;
  const std::string asset = asset_reference(feedback, *target, board::load_board(project));

  const bool decision =
      feedback.kind == "pick" || feedback.kind == "reject" || feedback.kind == "approve";
  bool changed = false;
  std::optional<std::string> report_target;
  if (decision) {
    if (target->item_id) {
      // The guard is handed into the mutation with the document kind and project rather than
      // called here, so it runs where that function places it.
      changed = board::mutate_silent_checked(
          project, [&] { guard(board::kBoardKind, project); },
          [&](types::Board& board) {
            return apply_decision_to_item(board, *target->item_id, feedback.kind);
          });
      report_target = target->item_id;
    }
  } else if (feedback.kind == "comment") {
    changed = registry::comments::mutate_silent_checked(
        project, [&] { guard("comments", project); },
        [&](registry::comments::CommentData& data) {
          return merge_guest_comment(data.comments, feedback, asset);
        });
    // Decisions report the board item as target, comments report their own id.
    if (changed) report_target = feedback.id;
  } else {
    // An unknown kind returns before mark_applied, so its id stays out of the ledger.
    return std::nullopt;
  }
  // Marked after the edit: marked first, a stop in between would lose the feedback, whereas a
  // repeat finds the decision already set or the comment id already present. Feedback that changed
  // nothing is marked too.
  mark_applied(project, feedback.id);
  if (!changed) return std::nullopt;

  GuestApplied out;
  out.project_id = project;
  out.kind = feedback.kind;
  out.author = display_author(feedback.guest_name);
  const std::string_view label = asset.empty() ? std::string_view("an item") : asset;
  if (feedback.kind == "pick") out.message = fmt::format("{} picked {}", out.author, label);
  if (feedback.kind == "reject") out.message = fmt::format("{} rejected {}", out.author, label);
  if (feedback.kind == "approve") out.message = fmt::format("{} approved {}", out.author, label);
  // Only the notice shortens the comment, to kNoticeChars; the result's text stays whole.
  if (feedback.kind == "comment") {
    out.message = fmt::format("{} commented on {}: {}", out.author, label,
                              text::cut_to_chars(feedback.text.value_or(""), kNoticeChars));
  }
  out.target = std::move(report_target);
  out.text = feedback.text;
  out.board_changed = decision;
  out.comments_changed = !decision;
  return out;
}

// Looks for "@name" with no word character on either side. For "ann" in "@annabel @ann" the hit at
// 0 is followed by "a" and passed over, and the one at 9 ends the text and counts; "joe@ann" fails
// on the "e" before the "@". Case is compared exactly, so callers lowercase both texts.
bool contains_whole_mention(std::string_view haystack, std::string_view name) {
  const std::string needle = "@" + std::string(name);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = haystack.find(needle, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + needle.size();
    from = end;
    if (at > 0 && is_word_char(char_before(haystack, at))) continue;
    if (end == haystack.size()) return true;
    std::size_t pos = end;
    if (!is_word_char(text::next_code_point(haystack, pos))) return true;
  }
}

// Tries the full display name, then its first word: "Ann Lee" is mentioned by "@ann lee" and by
// "@ann". Names and first words under two bytes are ignored, as they would match too easily.
bool text_mentions(std::string_view text_value, std::string_view display_name) {
  const std::string_view trimmed = text::trim(display_name);
  if (text_value.empty() || trimmed.size() < 2) return false;
  const std::string lower_text = unicode::to_lower_full(text_value);
  const std::string lower_name = unicode::to_lower_full(trimmed);
  if (contains_whole_mention(lower_text, lower_name)) return true;
  const std::string_view word = first_word(lower_name);
  if (word.empty() || word == lower_name || word.size() < 2) return false;
  return contains_whole_mention(lower_text, word);
}

std::vector<Comment> detect_mentions(const std::vector<Comment>& before,
                                     const std::vector<Comment>& after, std::string_view user_id,
                                     std::string_view display_name) {
  // Holds views of the ids in `before`, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> known;
  known.reserve(before.size());
  for (const Comment& c : before) known.insert(c.id);
  std::vector<Comment> out;
  for (const Comment& c : after) {
    // Only comments with a new id count, so a mention edited into an existing comment is not
    // reported, nor is one the user wrote.
    if (known.contains(c.id) || c.user_id == user_id) continue;
    if (text_mentions(c.text, display_name)) out.push_back(c);
  }
  return out;
}

}  // namespace zorv::sync::guest_feedback
