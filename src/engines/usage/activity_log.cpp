/*
 * Keeps one JSON-lines log per organisation, reads it back and renders events as CSV or HTML.
 * Writing and both readers go through log_path, so the organisation id is checked before it
 * becomes part of a file name. append_inner turns the current user, the clock and its arguments
 * into one line, and parse_line is the single gate through which lines come back as events. list
 * walks the file from the end, while list_all reads it whole from the start. The two renderers
 * touch no file: they take whatever events the caller passes, in that order.
 */
#include "usage/activity_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "board_render/markup.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "usage/internal/files.hpp"
#include "usage/neighbours.hpp"

namespace zorv::usage::events {
namespace {

namespace fs = std::filesystem;
using types::ActivityEvent;

// Bytes per backward read in list. A line may be longer than this, because its unfinished part is
// carried over to the next read.
constexpr std::size_t kReadChunk = 64 * 1024;

// UTF-8 bytes of U+00B7. The page declares charset utf-8, so they go in without an entity.
constexpr std::string_view kMiddleDot = "\xC2\xB7";

// avatar_colour takes its sum modulo 8, so the table size and that divisor must change together.
constexpr std::string_view kAvatarColours[8] = {"#6366f1", "#8b5cf6", "#ec4899", "#f59e0b",
                                                "#10b981", "#06b6d4", "#ef4444", "#3b82f6"};

// Written unescaped into the page's style element. The class names (wrap, sub, count, ev, av,
// line, meta) are the ones to_html puts on its elements, so a rename has to be made in both
// places.
constexpr std::string_view kStyle =
    ":root{--bg:#f5f5f5;--surface:#fff;--text:#141414;--text2:#525252;--muted:#a0a0a0;"
    "--border:#e0e0e0}*{box-sizing:border-box;margin:0}body{background:var(--bg);"
    "color:var(--text);font:14px/1.55 -apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,"
    "Arial,sans-serif;padding:40px 20px}.wrap{max-width:760px;margin:0 auto}h1{font-size:24px;"
    "letter-spacing:-.02em}.sub{color:var(--text2);margin:4px 0 20px}.count{color:var(--muted);"
    "font-size:12px;margin-bottom:14px}ul{list-style:none;background:var(--surface);"
    "border:1px solid var(--border);border-radius:14px;overflow:hidden}.ev{display:flex;"
    "gap:12px;padding:12px 16px;border-bottom:1px solid var(--border)}.ev:last-child{border:none}"
    ".av{width:28px;height:28px;border-radius:8px;color:#fff;font-weight:700;display:grid;"
    "place-items:center;flex:none;font-size:13px}.line b{font-weight:650}.meta{color:var(--muted);"
    "font-size:12px;margin-top:2px;font-family:ui-monospace,Menlo,monospace}footer{"
    "color:var(--muted);font-size:11px;text-align:center;margin-top:18px}";

// Parses one log line; nothing for a line that is not exactly one ActivityEvent object.
std::optional<ActivityEvent> parse_line(std::string_view line, std::size_t& not_utf8) {
  // Blank lines leave before the UTF-8 check, so they never add to the warning count. The empty
  // piece after the file's last line feed ends here too.
  if (internal::is_blank(line)) return std::nullopt;
  // Counted rather than logged here, so that a reader gives one warning per call and not one per
  // bad line.
  if (!text::is_valid_utf8(line)) {
    ++not_utf8;
    return std::nullopt;
  }
  std::size_t first = line.find_first_not_of(" \t\r\n");
  if (line[first] != '{') return std::nullopt;  // the array form is not a log line
  // A line that fails to parse is dropped without a count or a log entry; only lines that are not
  // UTF-8 are reported.
  auto e = json::from_text<ActivityEvent>(line);
  if (!e) return std::nullopt;
  return std::move(*e);
}

void log_not_utf8(std::size_t count, const fs::path& path) {
  if (count == 0) return;
  internal::telemetry_log()->warn("skipped {} activity line(s) that are not UTF-8 in {}", count,
                                  path.string());
}

// The first character of the name in upper case by the full Unicode mapping ("ß" gives "SS").
std::string initial_of(std::string_view name) {
  // An event without an actor name still gets a visible mark in its avatar.
  if (name.empty()) return "?";
  return unicode::to_upper_full(text::first_char(name));
}

// Adds up the bytes of the id and uses the remainder as the index, so one actor has the same
// colour in every export. For "ab" the sum is 97 + 98 = 195, 195 % 8 is 3, and the colour is
// "#f59e0b". An empty id gives the first colour.
std::string_view avatar_colour(std::string_view actor_id) {
  std::size_t sum = 0;
  // The unsigned type matters: with a signed char, bytes above 127 would be negative and change
  // the sum.
  for (unsigned char c : actor_id) sum += c;
  return kAvatarColours[sum % 8];
}

}  // namespace

// The id is checked before the folder is made, so a refused id leaves nothing on disk. Readers
// come through here as well, which means that listing a log can create the folder, though not the
// log file.
std::expected<fs::path, AppError> log_path(std::string_view org_id) {
  if (auto ok = fsutil::safe_segment(org_id); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path dir = fsutil::data_root() / "activity";
  if (auto made = internal::ensure_dir(dir); !made) return std::unexpected(made.error());
  return dir / (std::string(org_id) + ".jsonl");
}

std::expected<void, AppError> append_inner(std::string_view org_id, std::string_view kind,
                                           std::string_view target_type, std::string_view target_id,
                                           std::string_view summary,
                                           std::optional<nlohmann::json> payload) {
  // Returns before the current user is asked for or the path is built, so an event without an
  // organisation leaves no trace.
  if (org_id.empty()) return {};
  const Actor user = neighbours()->current_user();
  ActivityEvent event;
  event.id = ids::short_id();
  event.org_id = std::string(org_id);
  event.actor_id = user.id;
  event.actor_name = user.name;
  event.kind = std::string(kind);
  event.target_type = std::string(target_type);
  event.target_id = std::string(target_id);
  event.summary = std::string(summary);
  event.payload = std::move(payload);
  event.created_at = timefmt::rfc3339(clock().now_utc());
  // The compact form matters: the readers split at line feeds, so an event has to stay on one
  // line.
  const std::string line = json::to_compact(event);
  auto path = log_path(org_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return fsutil::append_jsonl(*path, line);
}

std::expected<std::vector<ActivityEvent>, AppError> list(std::string_view org_id,
                                                         std::size_t limit) {
  auto path = log_path(org_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::vector<ActivityEvent> out;
  struct stat st {};
  // The path is resolved first, so a bad organisation id is an error even when limit is 0. A
  // failing stat counts as a log that does not exist yet.
  if (::stat(path->c_str(), &st) != 0 || limit == 0) return out;
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::from_errno(errno));
  // Closes the descriptor on every return below, including the error returns inside the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asks again through the open descriptor, so that the size used below belongs to the file being
  // read and not to one put at that path since the first stat.
  if (::fstat(fd, &st) != 0) return std::unexpected(AppError::from_errno(errno));
  // Opening a folder read-only succeeds, so without this test the failure would only show up
  // later, if at all.
  if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::from_errno(EISDIR));

  std::size_t not_utf8 = 0;
  // Skipped lines do not count towards limit. The result tells the loop to stop; limit is at least
  // 1 here because 0 returned earlier.
  auto take = [&](std::string_view line) {
    if (auto e = parse_line(line, not_utf8)) out.push_back(std::move(*e));
    return out.size() >= limit;
  };
  // `pending` holds the bytes of the line whose end is known (end of file or a line feed
  // already seen) and whose start is not yet read.
  std::string pending;
  std::string buf;
  // The size is fixed at this point, so lines appended during the read are left for the next call.
  off_t pos = st.st_size;
  bool done = false;
  // With "A\nB\n" in one chunk, the first cut is the empty piece after the last line feed, the
  // second is "B", and "A" stays in pending because no line feed precedes it. It is taken after
  // the loop, once the start of the file is reached.
  while (pos > 0 && !done) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(pos, kReadChunk));
    pos -= static_cast<off_t>(n);
    buf.resize(n);
    std::size_t got = 0;
    // pread may return fewer bytes than asked for. The loop fills the chunk, because a gap before
    // pending would join two unrelated pieces of text.
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, pos + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(AppError::from_errno(errno));
      if (r == 0) break;  // the file shrank: read what is there
      got += static_cast<std::size_t>(r);
    }
    buf.resize(got);
    // The chunk lies directly before pending in the file, so appending pending restores a line
    // that was split between two reads.
    buf += pending;
    std::size_t end = buf.size();
    for (;;) {
      // The search starts at end - 1, which skips the line feed found last time. The test for 0
      // keeps that subtraction from wrapping when the chunk begins with a line feed.
      const std::size_t nl = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      if (take(std::string_view(buf).substr(nl + 1, end - nl - 1))) {
        done = true;
        break;
      }
      end = nl;
    }
    // Everything before the earliest line feed found is the tail of a line that starts in an
    // earlier chunk, or at the start of the file.
    pending.assign(buf, 0, end);
  }
  if (!done && !pending.empty()) take(pending);
  // Covers only the lines reached, so bad lines older than the last event returned are not in the
  // count.
  log_not_utf8(not_utf8, *path);
  return out;
}

std::expected<std::vector<ActivityEvent>, AppError> list_all(std::string_view org_id) {
  auto path = log_path(org_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::vector<ActivityEvent> out;
  struct stat st {};
  // A log that does not exist has to be caught here, since read_file's failure below is returned
  // as an error.
  if (::stat(path->c_str(), &st) != 0) return out;
  auto text = internal::read_file(*path);
  if (!text) return std::unexpected(AppError::from_errno(text.error()));
  std::size_t not_utf8 = 0;
  internal::for_each_line(*text, [&](std::string_view line) {
    if (auto e = parse_line(line, not_utf8)) out.push_back(std::move(*e));
  });
  log_not_utf8(not_utf8, *path);
  return out;
}

std::string csv_field(std::string_view text) {
  std::string value;
  // The quote mark goes in before the test for wrapping, so it ends up inside the double quotes:
  // =A1 becomes '=A1, and -1,2 becomes "'-1,2".
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                        text[0] == '\t' || text[0] == '\r')) {
    value.push_back('\'');
  }
  value.append(text);
  if (value.find_first_of(",\"\n\r") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The order of the appended fields must match the header. The event id, actor id and payload are
// not exported, and no events gives the header alone.
std::string to_csv(std::span<const ActivityEvent> events) {
  std::string out = "time,actor,action,target_type,target_id,summary\n";
  for (const auto& e : events) {
    out += csv_field(e.created_at);
    out += ',';
    out += csv_field(e.actor_name);
    out += ',';
    out += csv_field(e.kind);
    out += ',';
    out += csv_field(e.target_type);
    out += ',';
    out += csv_field(e.target_id);
    out += ',';
    out += csv_field(e.summary);
    out += '\n';
  }
  return out;
}

std::string html_escape(std::string_view text) { return board_render::esc(text); }

// Builds the list items first and then puts them into the page frame. The footer states that the
// order is oldest first, which fits what list_all returns; the events are not sorted here.
std::string to_html(std::string_view workspace_name, std::span<const ActivityEvent> events) {
  std::string rows;
  for (const auto& e : events) {
    rows += "<li class=\"ev\"><span class=\"av\" style=\"background:";
    rows += avatar_colour(e.actor_id);
    rows += "\">";
    // The initial is escaped as well, because a name may begin with "<" or "&".
    rows += html_escape(initial_of(e.actor_name));
    rows += "</span><div class=\"body\"><div class=\"line\"><b>";
    rows += html_escape(e.actor_name);
    rows += "</b> ";
    rows += html_escape(e.summary);
    rows += "</div><div class=\"meta\">";
    rows += html_escape(e.kind);
    rows += " ";
    rows += kMiddleDot;
    rows += " ";
    rows += html_escape(e.target_type);
    rows += " ";
    rows += html_escape(e.target_id);
    rows += " ";
    rows += kMiddleDot;
    rows += " ";
    rows += html_escape(e.created_at);
    rows += "</div></div></li>";
  }
  // Escaped once and used twice, in the title and in the heading block.
  const std::string name = html_escape(workspace_name);
  std::string out;
  out += "<!doctype html><html><head><meta charset=\"utf-8\"><title>ZORV \xC2\xB7 ";
  out += name;
  out += " \xC2\xB7 Activity lineage</title><style>";
  out += kStyle;
  out +=
      "</style></head><body><div class=\"wrap\"><h1>Activity lineage</h1><div class=\"sub\">"
      "Workspace: <b>";
  out += name;
  out += "</b></div><div class=\"count\">";
  out += std::to_string(events.size());
  out += " events \xC2\xB7 append-only audit trail \xC2\xB7 exported from ZORV</div><ul>";
  out += rows;
  out +=
      "</ul><footer>ZORV \xE2\x80\x94 every action attributed &amp; time-stamped \xC2\xB7 "
      "chronological, oldest first</footer></div></body></html>";
  return out;
}

}  // namespace zorv::usage::events
