#pragma once
// sync::guest_feedback: what a guest did on a shared review (pick, approve, reject, comment,
// on-set tick), applied once per project to its board, comments or shot lists
// (apply_change_checked), with the per-project ledger of feedback ids already applied, and the
// mention detection of pulled comments and guest texts.
//
// Documents are written only through the stores' silent writers (no intent, nothing queued), each
// under its document lock with the caller's guard run inside. The ledger
// (".guest_feedback_applied.json" in the project folder, at most kLedgerCap ids) is read and
// rewritten outside those locks by the one sync apply that runs at a time; ids it pushes out are
// kept in ".guest_feedback_applied.archive" beside it, so that a full pull does not apply them again.
//
// Failures are AppError, thrown. Any thread; the calls block on file access.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "registry/comments.hpp"
#include "types/board_records.hpp"
#include "types/shotlist.hpp"

namespace zorv::sync::guest_feedback {

struct GuestFeedback {
  std::string id;
  std::string share_id;
  std::string workspace_id;
  std::string kind;
  std::optional<std::string> media_id;
  std::optional<std::string> item_ref;
  std::optional<std::string> text;
  std::optional<float> at_x;
  std::optional<float> at_y;
  std::optional<double> at_time_s;
  std::optional<nlohmann::json> strokes;
  std::string guest_name;
  std::string created_at;
  bool operator==(const GuestFeedback&) const = default;
};

}  // namespace zorv::sync::guest_feedback

template <> struct zorv::json::Describe<zorv::sync::guest_feedback::GuestFeedback> {
  using T = zorv::sync::guest_feedback::GuestFeedback;
  static constexpr std::string_view name = "GuestFeedback";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("share_id", &T::share_id, Default()),
      field("workspace_id", &T::workspace_id, Default()), field("kind", &T::kind),
      field("media_id", &T::media_id, Default()), field("item_ref", &T::item_ref, Default()),
      field("text", &T::text, Default()), field("at_x", &T::at_x, Default()),
      field("at_y", &T::at_y, Default()), field("at_time_s", &T::at_time_s, Default()),
      field("strokes", &T::strokes, Default()), field("guest_name", &T::guest_name, Default()),
      field("created_at", &T::created_at, Default()));
};

namespace zorv::sync::guest_feedback {

inline constexpr std::string_view kLedgerFile = ".guest_feedback_applied.json";
inline constexpr std::string_view kArchiveFile = ".guest_feedback_applied.archive";
inline constexpr std::size_t kLedgerCap = 2000;
// Guest input beyond these makes the feedback malformed: it would otherwise be copied whole into
// comments and notices.
inline constexpr std::size_t kMaxTextBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxGuestNameBytes = std::size_t{1} << 10;
inline constexpr std::size_t kMaxStrokesBytes = std::size_t{1} << 20;
// Characters of a comment text a notice quotes.
inline constexpr std::size_t kNoticeChars = 120;

// The feedback a payload holds, or the reader's error text (also "text is too long",
// "guest_name is too long", "strokes are too large" for input past the bounds above).
[[nodiscard]] std::expected<GuestFeedback, std::string> read_feedback(const nlohmann::json& payload);

struct GuestApplied {
  std::string project_id;
  std::string kind;
  std::string author;
  std::string message;
  std::optional<std::string> target;
  std::optional<std::string> text;
  bool comments_changed = false;
  bool board_changed = false;
  bool shotlists_changed = false;
  bool operator==(const GuestApplied&) const = default;
};

// The ids recorded for the project, oldest first (empty without a ledger file). Io when the file
// cannot be read, Json when it is not an array of strings.
std::vector<std::string> load_ledger(std::string_view project_id);
// In the ledger, or else in the archive of ids it pushed out.
bool already_applied(std::string_view project_id, std::string_view feedback_id);
// Appends the id unless present. Ids beyond kLedgerCap are first appended to the archive (one
// JSON string per line, flushed), then the ledger is rewritten atomically.
void mark_applied(std::string_view project_id, std::string_view feedback_id);

// "Client · <trimmed name>", or "Client · Guest" for a blank name.
std::string display_author(std::string_view guest_name);
std::string inbox_kind(std::string_view feedback_kind);

// Told the document kind ("board", "comments", "shotlists") and the project id under the
// document's lock, before anything is read; throws to refuse.
using Guard = std::function<void(std::string_view kind, std::string_view project_id)>;

// None when nothing was applied (another op, no or unreadable payload, blank id, unknown kind,
// no target, already applied, nothing to change).
std::optional<GuestApplied> apply_change_checked(std::string_view op,
                                                 const std::optional<nlohmann::json>& payload,
                                                 const Guard& guard);

struct BoardTarget {
  std::string project_id;
  std::optional<std::string> item_id;
  bool operator==(const BoardTarget&) const = default;
};
struct ShotTarget {
  std::string project_id;
  std::size_t list_index = 0;
  std::string shot_id;
  bool operator==(const ShotTarget&) const = default;
};

// Projects are eligible when their org_id equals the feedback's workspace_id; an empty
// workspace_id matches none (a lookup across workspaces would write into another one).
std::optional<BoardTarget> resolve_target(const GuestFeedback& feedback);
std::optional<ShotTarget> resolve_shot_target(const GuestFeedback& feedback);

bool apply_decision_to_item(types::Board& board, std::string_view item_id, std::string_view kind);
bool merge_guest_comment(std::vector<registry::comments::Comment>& comments,
                         const GuestFeedback& feedback, std::string_view asset_ref);
std::optional<GuestApplied> apply_onset_toggle(const GuestFeedback& feedback, const Guard& guard);
bool onset_toggle_done(const std::optional<std::string>& text);
bool apply_onset_toggle_to_list(types::Shotlist& list, std::string_view shot_id, bool done);

// "@name" in the text, both lower-cased in full, not preceded and not followed by a word character
// (Unicode alphabetic or numeric, or "_"); also "@" and the first word of a several-word name of
// at least two bytes. False for an empty text or a trimmed name under two bytes.
bool text_mentions(std::string_view text, std::string_view display_name);
// Both already lower-cased.
bool contains_whole_mention(std::string_view text, std::string_view name);
// The comments of `after` that `before` does not hold (by id), that another user wrote and that
// mention the user, in their order.
std::vector<registry::comments::Comment> detect_mentions(
    const std::vector<registry::comments::Comment>& before,
    const std::vector<registry::comments::Comment>& after, std::string_view user_id,
    std::string_view display_name);

}  // namespace zorv::sync::guest_feedback
