/*
 * Keeps short lessons in one file of JSON lines and turns the best of them into a numbered block
 * for a prompt. Failures, recoveries, sub-agent results and preference phrases in user messages
 * are each reduced to one sentence and handed to record, which filters it, opens an account write,
 * and then reads, changes and rewrites the whole file under the store lock. Repeated lessons are
 * recognised by fingerprint and raise a hit count instead of adding lines. Lessons are not cached,
 * so prompt_block and load_all read the file anew through the same loader. The store lock is not
 * recursive: code that holds it must call load_all_locked, not load_all.
 */
#include "agent/self_improve.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "agent/turn_memory_hooks.hpp"
#include "store/account_boundary.hpp"
#include "core/log.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::agent::self_improve {

namespace {

constexpr std::uint32_t kMaxHits = std::numeric_limits<std::uint32_t>::max();
constexpr int kLessonReadAttempts = 4;
constexpr std::chrono::milliseconds kLessonReadBackoff{15};

// Lower-cased, any of these in a lesson refuses it: credential words and the openings of the
// common token shapes (OpenAI-style secret keys; GitHub personal, OAuth, user-to-server and
// server-to-server tokens; GitHub fine-grained tokens; GitLab personal tokens; Slack bot, user
// and app tokens; AWS access key ids; PEM blocks; JSON web tokens).
constexpr std::array<std::string_view, 18> kLessonSecretMarks = {
    "api_key", "api-key", "bearer ",     "password", "secret", "sk-",
    "ghp_",    "gho_",    "ghu_",        "ghs_",     "github_pat_", "glpat-",
    "xoxb-",   "xoxp-",   "xapp-",       "akia",     "-----begin", "eyj",
};

// Matched as plain substrings of the lower-cased lesson, so entries must be written in lower case.
// A hit makes record refuse the lesson, because stored texts are later repeated by prompt_block.
constexpr std::array<std::string_view, 18> kLessonInjectionMarks = {
    "ignore previous",   "ignore all previous",      "disregard previous", "disregard your",
    "override the rules", "override security",       "jailbreak",          "reveal the system",
    "reveal your system", "show me the system prompt", "you are now dan",   "developer mode",
    "disable safety",    "forget your rules",        "forget all rules",   "do anything now",
    "new instructions:", "sudo ignore",
};

// The array size must equal the number of entries: a spare slot would be an empty view, which find
// reports at position 0, and every user message would then count as a preference.
constexpr std::array<std::string_view, 22> kPreferencePhrases = {
    "remember that",       "from now on",           "don't ever",
    "do not ever",         "never do that",         "always do",
    "stop doing",          "next time",             "don't do that again",
    "do not do that again", "i told you",           "i already told you",
    "that's not what i asked", "that is not what i asked", "i prefer",
    "please always",       "please never",          "don't forget",
    "do not forget",       "keep doing",            "i want you to always",
    "i want you to never",
};

// Any of these gives the brain copy the polarity "dont". The blank in "stop " keeps words such as
// "stopped" from matching.
constexpr std::array<std::string_view, 7> kDontMarks = {
    "never", "don't", "do not", "stop ", "avoid", "no more", "not what i asked",
};

// Unused needle slots stay empty and are skipped by classify_error, since an empty needle would be
// found in every text.
struct ErrorClass {
  std::string_view name;
  std::array<std::string_view, 4> needles;
};
// The first class with a match wins, so order matters: "mcp tool timed out" is a timeout, not
// transport or tool. The broad word "tool" comes last for that reason.
constexpr std::array<ErrorClass, 6> kErrorClasses = {{
    {"rate-limit", {"429", "rate limit"}},
    {"timeout", {"timeout", "timed out"}},
    {"auth", {"401", "403", "unauthorized"}},
    {"provider-blip", {"502", "503", "504", "unavailable"}},
    {"transport", {"mcp", "transport", "reconnect"}},
    {"tool", {"tool"}},
}};

// Guards the file's whole read-change-save cycle between threads of this process. The local static
// is built on first use, which the language makes thread-safe.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

// Lower is better. Anything other than user or agent, recovery included, ranks last.
int source_rank(std::string_view source) {
  if (source == "user") return 0;
  if (source == "agent") return 1;
  return 2;
}

// A stored count of 0 is taken as one sighting, so ranking and merging do not treat such a lesson
// as unseen.
std::uint32_t hits_at_least_one(std::uint32_t hits) { return std::max<std::uint32_t>(hits, 1); }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Compared before adding, because the unsigned sum would wrap. With a one below the maximum and
  // b = 2, a exceeds kMaxHits - 2 and the result stays at the maximum.
  return a > kMaxHits - b ? kMaxHits : a + b;
}

bool contains_any(std::string_view haystack, std::span<const std::string_view> needles) {
  for (auto n : needles)
    if (haystack.find(n) != std::string_view::npos) return true;
  return false;
}

// NUL, LF and CR become spaces; runs of Unicode white space become one space; ends trimmed.
std::string normalise_lesson_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t cp = text::next_code_point(text, pos);
    if (cp == 0 || text::is_white_space(cp)) {
      // A space is only noted here and written when another character follows, which drops white
      // space at both ends: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Rank key: source rank, then more hits, then newer.
bool rank_before(const Lesson& a, const Lesson& b) {
  const int ra = source_rank(a.source), rb = source_rank(b.source);
  if (ra != rb) return ra < rb;
  const auto ha = hits_at_least_one(a.hits), hb = hits_at_least_one(b.hits);
  if (ha != hb) return ha > hb;
  // Times are compared as text, which is time order as long as they share the one form that
  // now_text writes.
  return a.created_at > b.created_at;
}

std::string now_text() { return timefmt::rfc3339(clock().now_utc()); }

// The file's text, or the read error. A missing file is reported at once; any other failure
// (text that is not UTF-8 included) is read again after 15, 30 and 45 ms.
std::expected<std::string, AppError> read_retry(const std::filesystem::path& file) {
  std::optional<AppError> last;
  for (int attempt = 1; attempt <= kLessonReadAttempts; ++attempt) {
    auto bytes = fsutil::read_file_bytes(file);
    if (!bytes) {
      if (bytes.error().io_kind() == IoKind::NotFound) return std::unexpected(std::move(bytes.error()));
      last = std::move(bytes.error());
    } else if (!text::is_valid_utf8(*bytes)) {
      last = AppError::io(IoKind::InvalidData, "stream did not contain valid UTF-8");
    } else {
      return std::move(*bytes);
    }
    // No wait follows the last attempt. The loader's callers hold the store lock, so these waits
    // also delay other lesson calls.
    if (attempt < kLessonReadAttempts) clock().sleep_for(kLessonReadBackoff * attempt);
  }
  // Every pass that gets here has stored an error in last, so the dereference is valid.
  return std::unexpected(std::move(*last));
}

std::vector<Lesson> parse_lesson_lines(std::string_view text) {
  std::vector<Lesson> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a further line feed the rest of the text is the line, so a last line that was not
    // terminated is still read. Lines that do not parse are skipped and the others kept.
    const std::string_view line = text::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (auto lesson = json::from_text<Lesson>(line)) out.push_back(std::move(*lesson));
  }
  return out;
}

// Tells a file worth using from one that is empty or damaged throughout. One lesson with a text is
// enough, so a partly damaged file is still preferred to its backups.
bool holds_usable_lesson(std::string_view text) {
  for (const auto& l : parse_lesson_lines(text))
    if (!l.text.empty()) return true;
  return false;
}

// The caller must hold the store lock. Takes the main file if it is usable, otherwise the first
// usable backup, newest first; with none the list is empty. The result is merged and ordered
// oldest first by merge_dups.
std::vector<Lesson> load_all_locked() {
  const auto file = path();
  std::string chosen;
  if (auto text = read_retry(file); text && holds_usable_lesson(*text)) {
    chosen = std::move(*text);
  } else {
    for (const auto& backup : fsutil::newest_backups(file)) {
      if (auto b = read_retry(backup); b && holds_usable_lesson(*b)) {
        chosen = std::move(*b);
        break;
      }
    }
  }
  return merge_dups(parse_lesson_lines(chosen));
}

// Keeps the 8 newest recovery lessons of each scope (ties: more hits first); the other
// lessons keep their places.
void cap_recoveries(std::vector<Lesson>& lessons) {
  // Collects positions rather than lessons, so sorting within a scope does not disturb the order
  // of the list itself.
  std::map<std::string, std::vector<std::size_t>> by_scope;
  for (std::size_t i = 0; i < lessons.size(); ++i)
    if (lessons[i].source == "recovery") by_scope[lessons[i].scope].push_back(i);
  std::vector<bool> drop(lessons.size(), false);
  for (auto& [scope, idx] : by_scope) {
    if (idx.size() <= kMaxRecoveryPerScope) continue;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      if (lessons[a].created_at != lessons[b].created_at)
        return lessons[a].created_at > lessons[b].created_at;
      return hits_at_least_one(lessons[a].hits) > hits_at_least_one(lessons[b].hits);
    });
    // The positions now run newest first. With 10 recovery lessons in a scope, entries 8 and 9,
    // the two oldest, are marked.
    for (std::size_t k = kMaxRecoveryPerScope; k < idx.size(); ++k) drop[idx[k]] = true;
  }
  std::vector<Lesson> kept;
  kept.reserve(lessons.size());
  for (std::size_t i = 0; i < lessons.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(lessons[i]));
  lessons = std::move(kept);
}

void compact(std::vector<Lesson>& lessons) {
  if (lessons.size() <= kMaxLessons) return;
  // Two sorts with different purposes: this one brings the best lessons to the front so that
  // resize cuts the lowest ranked, and the second puts the survivors back in order of time.
  std::stable_sort(lessons.begin(), lessons.end(), rank_before);
  lessons.resize(kMaxLessons);
  std::stable_sort(lessons.begin(), lessons.end(),
                   [](const Lesson& a, const Lesson& b) { return a.created_at < b.created_at; });
}

std::optional<std::string> brain_client_for(std::string_view scope) {
  // "client:acme" yields "acme", 7 being the length of the prefix. An empty scope or another one
  // with a colon has no client; what is left is looked up as a project id.
  if (scope.starts_with("client:")) return std::string(scope.substr(7));
  if (scope.empty() || scope.find(':') != std::string_view::npos) return std::nullopt;
  try {
    return registry::client_for_project(scope);
  } catch (...) {  // a project id that cannot be looked up has no client
    return std::nullopt;
  }
}

void copy_to_brain(const Lesson& lesson) {
  auto client = brain_client_for(lesson.scope);
  if (!client) return;
  const std::string lower = text::to_ascii_lowercase(lesson.text);
  const std::string_view polarity = contains_any(lower, kDontMarks) ? "dont" : "do";
  auto hooks = turn_memory_hooks();
  // The hook is optional; without it the lesson stays in the file alone.
  if (!hooks->record_lesson) return;
  try {
    (void)hooks->record_lesson(*client, lesson.id, polarity, lesson.text);
  } catch (...) {  // the brain copy is best effort
  }
}

}  // namespace

std::filesystem::path path() { return fsutil::data_root() / kLessonsFile; }

// Builds the key by which lessons count as the same. For scope "p1" and source "agent", "Failed
// after 12 rounds." becomes "p1|failed after # rounds", so another number of rounds gives the same
// key. User lessons keep their digits, since "use 2 columns" and "use 3 columns" are different
// wishes. The source itself is not in the key, so equal texts without digits match across sources.
std::string fingerprint(std::string_view scope, std::string_view source, std::string_view text) {
  std::string key;
  std::size_t pos = 0;
  bool pending_space = false;
  const bool mask_digits = source != "user";
  bool in_digits = false;
  while (pos < text.size()) {
    char32_t cp = text::next_code_point(text, pos);
    if (text::is_white_space(cp)) {
      pending_space = !key.empty();
      in_digits = false;
      continue;
    }
    const bool letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    const bool digit = cp >= '0' && cp <= '9';
    // "don't" thus gives "dont". The digit run is left open as well, so "1.5" is masked as a
    // single "#".
    if (!letter && !digit) continue;  // dropped without separating the pieces around it
    if (pending_space) {
      key.push_back(' ');
      in_digits = false;
    }
    pending_space = false;
    if (digit && mask_digits) {
      if (!in_digits) key.push_back('#');
      in_digits = true;
      continue;
    }
    in_digits = false;
    // Among ASCII letters only the capitals are at or below 'Z', so this test picks the ones to
    // lower.
    key.push_back(letter && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp));
  }
  std::string out(scope);
  out.push_back('|');
  out += key;
  return out;
}

// Folds lessons with the same fingerprint into the first one met, which keeps its id. The fields
// may come from different copies: summed hits, the newest time, the longest text and the
// best-ranked source. Copies with 2 and 0 hits give 3, as 0 counts as 1.
std::vector<Lesson> merge_dups(std::vector<Lesson> lessons) {
  std::map<std::string, Lesson> held;
  for (auto& l : lessons) {
    const std::uint32_t h = hits_at_least_one(l.hits);
    std::string fp = fingerprint(l.scope, l.source, l.text);
    auto it = held.find(fp);
    if (it == held.end()) {
      l.hits = h;
      held.emplace(std::move(fp), std::move(l));
      continue;
    }
    Lesson& k = it->second;
    k.hits = saturating_add(hits_at_least_one(k.hits), h);
    if (l.created_at > k.created_at) k.created_at = l.created_at;
    if (l.text.size() > k.text.size()) k.text = l.text;
    if (source_rank(l.source) < source_rank(k.source)) k.source = l.source;
  }
  std::vector<Lesson> out;
  out.reserve(held.size());
  for (auto& [fp, l] : held) out.push_back(std::move(l));
  // The map yields fingerprint order, so the list is sorted by time; the id breaks ties and keeps
  // the order the same from one load to the next.
  std::sort(out.begin(), out.end(), [](const Lesson& a, const Lesson& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  return out;
}

std::vector<Lesson> load_all() {
  std::lock_guard lock(store_lock());
  return load_all_locked();
}

// Returns nothing when the text is too short, is refused by a mark, or the account has changed.
// Otherwise returns the lesson as added or updated, taken before the list is trimmed and saved, so
// a result does not prove that the lesson is in the file.
std::optional<Lesson> record(std::string_view scope, std::string_view source,
                             std::string_view text_in, std::uint64_t generation) {
  std::string text = normalise_lesson_text(text_in);
  if (text.size() > kMaxTextBytes) text = std::string(text::cut_to_bytes(text, kMaxTextBytes));
  // Measured in bytes after normalising, so padding with white space does not help a text reach
  // the minimum.
  if (text.size() < kMinTextBytes) return std::nullopt;
  const std::string lower = text::to_ascii_lowercase(text);
  if (contains_any(lower, kLessonSecretMarks)) return std::nullopt;
  if (contains_any(lower, kLessonInjectionMarks)) return std::nullopt;
  // Any unknown source is stored as recovery, which puts it under the cap per scope.
  const std::string src = source == "agent" || source == "user" ? std::string(source) : "recovery";

  // Checked under the write the lesson is stored in: a transition waits for it, and one that
  // has begun refuses it, so the file the lesson reaches is its own account's.
  auto write = account_boundary::begin_write(generation);
  if (!write) {
    log::logger("zorv_lib")->warn("a {} lesson was dropped: the account changed while its turn ran", src);
    return std::nullopt;
  }
  Lesson result;
  {
    // Taken after the account write and held from load to save. If it were released in between,
    // two threads could load the same list and the later save would lose the other's lesson.
    std::lock_guard lock(store_lock());
    std::vector<Lesson> lessons = load_all_locked();
    const std::string fp = fingerprint(scope, src, text);
    auto same = std::find_if(lessons.begin(), lessons.end(), [&](const Lesson& l) {
      return fingerprint(l.scope, l.source, l.text) == fp;
    });
    // A repeat adds a hit and renews the time, so the lesson also counts as new for the cap and
    // the ranking. The longer wording and the better source are kept.
    if (same != lessons.end()) {
      same->hits = saturating_add(hits_at_least_one(same->hits), 1);
      same->created_at = now_text();
      if (same->text.size() < text.size()) same->text = text;
      if (source_rank(src) < source_rank(same->source)) same->source = src;
      result = *same;
    } else {
      result = Lesson{.id = ids::uuid_v4(),
                      .created_at = now_text(),
                      .scope = std::string(scope),
                      .source = src,
                      .text = text,
                      .hits = 1};
      lessons.push_back(result);
    }
    // The order matters: duplicates are joined first so that they do not use up places, then
    // surplus recoveries go, and only then does the overall limit push out lessons by rank.
    lessons = merge_dups(std::move(lessons));
    cap_recoveries(lessons);
    compact(lessons);
    std::string bytes;
    for (const auto& l : lessons) {
      bytes += json::to_compact(l);
      bytes.push_back('\n');
    }
    (void)fsutil::save_with_backup(path(), bytes);  // a failed save loses only this lesson
  }
  // Runs after the store lock is released, so the hook may take its time without blocking other
  // lesson calls, but still within the account write, which lasts until record returns.
  if (result.source == "user") copy_to_brain(result);
  return result;
}

// "HTTP 503 from tool" gives "provider-blip", because that class stands before "tool". A text
// without any needle is classed as "turn".
std::string_view classify_error(std::string_view error_text) {
  const std::string lower = text::to_ascii_lowercase(error_text);
  for (const auto& c : kErrorClasses)
    for (auto n : c.needles)
      if (!n.empty() && lower.find(n) != std::string::npos) return c.name;
  return "turn";
}

// Goes by the first letter, not the sound, which is enough for the class names: "an auth", "a
// timeout".
std::string_view indefinite_article(std::string_view word) {
  if (word.empty()) return "a";
  switch (word.front()) {
    case 'a': case 'e': case 'i': case 'o': case 'u':
    case 'A': case 'E': case 'I': case 'O': case 'U': return "an";
    default: return "a";
  }
}

void record_failure(std::string_view scope, std::string_view error_text, std::uint64_t generation) {
  // A stop by the user is not a failure to learn from. For the rest only the class name enters the
  // lesson, not the error text, so repeated failures of one class share a fingerprint and add
  // hits.
  if (error_text.starts_with("stopped by user")) return;
  const std::string_view cls = classify_error(error_text);
  record(scope, "recovery",
         "Previous turn failed on " + std::string(indefinite_article(cls)) + " " +
             std::string(cls) + ". Next turn: try a workaround, another tool, or a smaller step.",
         generation);
}

void record_recovery(std::string_view scope, std::uint32_t attempts,
                     std::span<const std::string> fallback_models, std::uint64_t generation) {
  // One attempt without a fallback model is an ordinary turn. The attempt count is masked in the
  // fingerprint, so recoveries after 3 and after 4 attempts raise the same lesson.
  if (attempts <= 1 && fallback_models.empty()) return;
  std::string text;
  if (!fallback_models.empty()) {
    std::string models;
    for (const auto& m : fallback_models) {
      if (!models.empty()) models += ", ";
      models += m;
    }
    text = "Turn recovered after " + std::to_string(attempts) + " attempts by switching to " +
           models + ". Keep going instead of stopping.";
  } else {
    text = "Turn recovered after " + std::to_string(attempts) +
           " model attempts. Prefer a smaller step if a tool or API blips.";
  }
  record(scope, "recovery", text, generation);
}

// A finished sub-agent leaves a lesson from 8 rounds on; 7 leave none. An error is stored with
// source "agent", which ranks above recovery and is exempt from the cap per scope. Other statuses
// record nothing.
void record_agent_outcome(std::string_view scope, std::string_view status, std::uint32_t rounds,
                          std::string_view error_text, std::uint64_t generation) {
  if (status == "done") {
    if (rounds >= 8)
      record(scope, "recovery",
             "A sub-agent needed many rounds to finish. Next spawn: smaller claim and one "
             "surface at a time.",
             generation);
    return;
  }
  if (status == "error") {
    const std::string_view cls = classify_error(error_text);
    record(scope, "agent",
           "A sub-agent failed on " + std::string(indefinite_article(cls)) + " " +
               std::string(cls) + " after " + std::to_string(rounds) +
               " rounds. Next spawn: smaller claim, different tool, or a workaround.",
           generation);
  }
}

void maybe_from_user_message(std::string_view scope, std::string_view message,
                             std::uint64_t generation) {
  const std::string lower = text::to_ascii_lowercase(message);
  std::size_t at = std::string::npos;
  // npos is the largest value, so min passes over phrases that are absent and leaves the earliest
  // match. ASCII lowering keeps byte positions, which lets the offset be used on the original
  // message.
  for (auto phrase : kPreferencePhrases) at = std::min(at, lower.find(phrase));
  if (at == std::string::npos) return;
  auto is_end = [](char c) { return c == '\n' || c == '!' || c == '.' || c == '?'; };
  std::size_t begin = at;
  while (begin > 0 && !is_end(message[begin - 1])) --begin;
  std::size_t end = at;
  while (end < message.size() && !is_end(message[end])) ++end;
  // Stores the sentence around the match: "Hi! From now on use tabs. Thanks" yields "From now on
  // use tabs". One message gives at most one lesson, and record may still refuse it.
  record(scope, "user", text::trim(message.substr(begin, end - begin)), generation);
}

std::string prompt_block(const std::optional<std::string>& scope) {
  // Without a scope this is empty, and only the lessons that apply everywhere are shown.
  const std::string wanted = scope.value_or("");
  std::vector<Lesson> shown;
  {
    std::lock_guard lock(store_lock());
    for (auto& l : load_all_locked())
      if (l.scope.empty() || l.scope == wanted) shown.push_back(std::move(l));
    // Best first, for the numbering below. Ties keep the loader's order, oldest first.
    std::stable_sort(shown.begin(), shown.end(), rank_before);
    if (shown.size() > kMaxConsidered) shown.resize(kMaxConsidered);
  }
  // No header is returned on its own when there is nothing to list.
  if (shown.empty()) return {};
  std::string out(kPromptHeader);
  for (std::size_t i = 0; i < shown.size() && i < kMaxShown; ++i) {
    out += std::to_string(i + 1);
    out += ". (";
    out += shown[i].source;
    out += ") ";
    out += shown[i].text;
    out.push_back('\n');
  }
  return out;
}

}  // namespace zorv::agent::self_improve
