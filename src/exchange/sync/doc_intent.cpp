#include "sync/doc_intent.hpp"

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <cerrno>
#include <cstdio>

#include <dirent.h>

#include <spdlog/spdlog.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "json/member_text.hpp"
#include "registry/comments.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_staged.hpp"
#include "sync/config.hpp"
#include "sync/field_stamps.hpp"
#include "sync/outbox.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync_doc_intent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidIntent = "invalid project document intent";
constexpr std::string_view kOwnerChanged = "project document intent owner changed";

void check(const fsutil::Status& s) {
  if (!s) throw s.error();
}

std::string_view document_file(std::string_view kind) {
  if (kind == kBoard) return "board.json";
  if (kind == kComments) return "comments.json";
  if (kind == kShotlists) return "shotlists.json";
  throw AppError::config("invalid project document intent kind");
}

std::expected<std::vector<Intent>, AppError> parse_intents(std::string_view bytes) {
  auto intents = json::from_text<std::vector<Intent>>(bytes);
  if (!intents) return std::unexpected(intents.error().to_app_error());
  return std::move(*intents);
}

nlohmann::json parse_document(std::string_view bytes) {
  auto value = json::parse_value(bytes);
  if (!value) throw value.error().to_app_error();
  return std::move(*value);
}

// The intent file's records, each checked against the file they were read from; `present`
// says whether the file exists.
std::vector<Intent> read_intents(const Paths& at, std::string_view project_id,
                                 std::string_view kind, bool& present) {
  auto loaded = fsutil::load_current_or_err(at.intents, parse_intents);
  if (!loaded) throw std::move(loaded.error());
  present = loaded->has_value();
  if (!present) return {};
  std::vector<Intent> intents = std::move(**loaded);
  if (intents.size() > 2) throw AppError::config(std::string(kInvalidIntent));
  for (const Intent& in : intents) {
    if (in.project_id != project_id || in.kind != kind || !fsutil::safe_segment(in.org_id) ||
        in.disk_sha256.size() != 64) {
      throw AppError::config(std::string(kInvalidIntent));
    }
  }
  return intents;
}

// committed_intents at known paths; `present` as read_intents says.
std::vector<Intent> committed_at(const Paths& at, std::string_view project_id,
                                 std::string_view kind, bool& present) {
  std::vector<Intent> intents = read_intents(at, project_id, kind, present);
  if (intents.empty()) return {};
  auto bytes = fsutil::read_file_bytes(at.document);
  if (!bytes) {
    if (bytes.error().io_kind() == IoKind::NotFound) return {};
    throw std::move(bytes.error());
  }
  const std::string digest = hash::sha256_hex(*bytes);
  std::vector<Intent> kept;
  for (Intent& in : intents) {
    if (in.disk_sha256 == digest) kept.push_back(std::move(in));
  }
  if (kept.empty()) return {};
  const nlohmann::json document = parse_document(*bytes);
  for (const Intent& in : kept) {
    if (!json::json_equal(in.payload, document)) {
      throw AppError::config("project document intent payload mismatch");
    }
  }
  std::vector<Intent> last;
  last.push_back(std::move(kept.back()));
  return last;
}

std::atomic<std::uint64_t>& text_save_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// How many times an intent file was written by this process; see reconcile_pending_if_any_at.
std::atomic<std::uint64_t>& intent_writes() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// What persist_text left in an intent file, per file: the stamps of the intent file (which then
// holds "[" and one record and "]") and of the document as it wrote them, and that record's
// fields. While the intent file keeps its stamp, the next save knows the record without parsing
// the file (its payload is the sorted compact text of a document hashing to its disk_sha256, as
// written), and while the document keeps its stamp, that the document is the one written then,
// without reading it. Any other write of the intent file by this process forgets it; any other
// writer changes a stamp. Any thread (its own lock).
struct KnownIntent {
  std::string intents;  // the intent file
  fsutil::FileStamp file;
  fsutil::FileStamp document;
  Intent header;  // its payload left null
};

std::mutex& known_mutex() {
  static std::mutex m;
  return m;
}

std::vector<KnownIntent>& known_intents() {
  static std::vector<KnownIntent> list;
  return list;
}

constexpr std::size_t kKnownIntents = 16;

void forget_intent(const fs::path& intents) {
  const std::string key = intents.string();
  std::lock_guard lock(known_mutex());
  std::erase_if(known_intents(), [&](const KnownIntent& k) { return k.intents == key; });
}

void remember_intent(KnownIntent known) {
  std::lock_guard lock(known_mutex());
  std::vector<KnownIntent>& list = known_intents();
  std::erase_if(list, [&](const KnownIntent& k) { return k.intents == known.intents; });
  if (list.size() == kKnownIntents) list.erase(list.begin());
  list.push_back(std::move(known));
}

std::optional<KnownIntent> known_intent(const fs::path& intents) {
  const std::string key = intents.string();
  std::lock_guard lock(known_mutex());
  for (const KnownIntent& k : known_intents()) {
    if (k.intents == key) return k;
  }
  return std::nullopt;
}

void write_intents_at(const Paths& at, const std::vector<Intent>& intents) {
  forget_intent(at.intents);
  if (!intents.empty()) {
    intent_writes().fetch_add(1);
    check(fsutil::write_atomic(at.intents, json::to_compact(intents)));
    return;
  }
  std::error_code ec;
  if (!fs::remove(at.intents, ec)) {
    if (ec) throw AppError::from_error_code(ec);
    return;
  }
  if (auto synced = fsutil::sync_parent_directory(at.intents);
      !synced && synced.error().io_kind() != IoKind::NotFound) {
    throw std::move(synced.error());
  }
}

// reconcile_locked from its owner check on, for the one committed intent in `committed`.
std::size_t publish_locked(const Paths& at, std::string_view project_id, std::string_view kind,
                           const std::vector<Intent>& committed) {
  const Intent& in = committed.front();
  const types::Project project = registry::get_project(project_id);
  if (!project.org_id || *project.org_id != in.org_id) {
    throw AppError::config(std::string(kOwnerChanged));
  }
  // The document's rename must be durable before a change that carries it leaves the machine.
  check(fsutil::sync_parent_directory(at.document));
  auto queued = sync::try_enqueue(in.org_id, kind, project_id, "upsert", in.payload,
                                  "Updated " + std::string(kind));
  if (!queued) throw std::move(queued.error());
  if (!*queued) {
    write_intents_at(at, committed);
    return 0;
  }
  write_intents_at(at, {});
  return 1;
}

// Runs the publication of a document already in place. Once the document and its intent are
// committed, the save has happened (every reader sees the new document, and the committed intent
// is what the recovery pass publishes), so an I/O failure of the publication is logged, never
// answered: a caller told the save failed would make the same change again.
template <class Publish>
void publish_after_commit(const Paths& at, Publish&& publish) {
  try {
    std::forward<Publish>(publish)();
  } catch (const AppError& e) {
    if (!e.get<app_error::Io>()) throw;
    log::logger("zorv_lib::sync_doc_intent")
        ->error("{} is saved; its publication waits for the next recovery pass: {}",
                at.document.string(), e.what());
  }
}

// The project's workspace, or none for a project of no workspace, or one the registry lacks
// while nothing could publish it (sync not configured).
std::optional<std::string> owner_for_save(std::string_view project_id) {
  try {
    return registry::get_project(project_id).org_id;
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    if (!client || client->status != 404) throw;
    if (sync::config()) throw;
    return std::nullopt;
  }
}

// Every committed intent must belong to `owner`.
void require_owner(const std::vector<Intent>& intents, std::string_view owner) {
  for (const Intent& in : intents) {
    if (in.org_id != owner) throw AppError::config(std::string(kOwnerChanged));
  }
}

}  // namespace

Paths paths(std::string_view project_id, std::string_view kind) {
  const std::string_view file = document_file(kind);
  const fs::path dir = workspace::project_dir_path(project_id);
  return Paths{dir / file, dir / (".sync-intent-" + std::string(kind) + ".json")};
}

std::vector<Intent> committed_intents(std::string_view project_id, std::string_view kind) {
  bool present = false;
  return committed_at(paths(project_id, kind), project_id, kind, present);
}

bool has_pending(std::string_view workspace_id, std::string_view kind,
                 std::string_view project_id) {
  check(fsutil::safe_segment(workspace_id));
  const std::vector<Intent> committed = committed_intents(project_id, kind);
  require_owner(committed, workspace_id);
  return !committed.empty();
}

void write_intents(std::string_view project_id, std::string_view kind,
                   const std::vector<Intent>& intents) {
  write_intents_at(paths(project_id, kind), intents);
}

namespace {

// persist for a project of `owner`, every value built as a tree (the general form).
void persist_tree(const Paths& at, std::string_view project_id, std::string_view kind,
                  const std::string& owner, std::string_view bytes) {
  bool present = false;
  std::vector<Intent> intents = committed_at(at, project_id, kind, present);
  require_owner(intents, owner);
  Intent next{owner, std::string(project_id), std::string(kind), hash::sha256_hex(bytes),
              parse_document(bytes)};
  std::erase_if(intents, [&](const Intent& in) { return in.disk_sha256 == next.disk_sha256; });
  intents.push_back(std::move(next));
  write_intents_at(at, intents);
  check(fsutil::save_with_backup(at.document, bytes));
  // Under the write lock the document now holds exactly `bytes`, so of the list just written
  // only the new intent is committed: the commit check would read back what is known already.
  intents.erase(intents.begin(), intents.end() - 1);
  publish_after_commit(at, [&] { (void)publish_locked(at, project_id, kind, intents); });
}

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The objects of a JSON array text, each from its '{' to its '}', found without checking what
// lies inside them; none for any other shape.
std::optional<std::vector<std::string_view>> array_objects(std::string_view t) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < t.size() && is_space(t[i])) ++i;
  };
  skip_space();
  if (i == t.size() || t[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> out;
  skip_space();
  if (i < t.size() && t[i] == ']') {
    ++i;
    skip_space();
    if (i != t.size()) return std::nullopt;
    return out;
  }
  for (;;) {
    skip_space();
    if (i == t.size() || t[i] != '{') return std::nullopt;
    const std::size_t begin = i;
    std::size_t depth = 0;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') {
        for (++i; i < t.size() && t[i] != '"'; ++i) {
          if (t[i] == '\\') ++i;
        }
        if (i >= t.size()) return std::nullopt;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
    if (i == t.size()) return std::nullopt;
    ++i;
    out.push_back(t.substr(begin, i - begin));
    skip_space();
    if (i == t.size()) return std::nullopt;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != ']') return std::nullopt;
    ++i;
    skip_space();
    if (i != t.size()) return std::nullopt;
    return out;
  }
}

// Appends the compact record of `header` with `payload_text` as its payload: the bytes
// json::to_compact writes for the intent whose payload has that text. Answers where the
// payload starts.
std::size_t append_intent_text(std::string& out, const Intent& header,
                               std::string_view payload_text) {
  Intent record{header.org_id, header.project_id, header.kind, header.disk_sha256, nullptr};
  const std::string text = json::to_compact(record);
  constexpr std::string_view kNullEnd = "null}";
  out.append(text, 0, text.size() - kNullEnd.size());
  const std::size_t at = out.size();
  out.append(payload_text);
  out.push_back('}');
  return at;
}

// The intent file's records as committed_at reads them, each with the text of its payload;
// none for a file it must read itself (a shape other than the one written here, a record that
// does not check).
struct TextRecord {
  Intent header;  // its payload left null
  std::string_view payload;
};
std::optional<std::vector<TextRecord>> text_records(std::string_view bytes,
                                                     std::string_view project_id,
                                                     std::string_view kind) {
  const std::optional<std::vector<std::string_view>> objects = array_objects(bytes);
  if (!objects || objects->size() > 2) return std::nullopt;
  std::vector<TextRecord> records;
  for (const std::string_view object : *objects) {
    auto members = json::member_texts(object, json::Repeated::Refused);
    if (!members) return std::nullopt;
    TextRecord r;
    std::size_t named = 0;
    for (const json::MemberText& m : *members) {
      std::string* field = m.key == "org_id"        ? &r.header.org_id
                           : m.key == "project_id"  ? &r.header.project_id
                           : m.key == "kind"        ? &r.header.kind
                           : m.key == "disk_sha256" ? &r.header.disk_sha256
                                                    : nullptr;
      if (field) {
        auto text = json::from_text<std::string>(m.text);
        if (!text) return std::nullopt;
        *field = std::move(*text);
        ++named;
      } else if (m.key == "payload") {
        r.payload = m.text;
        ++named;
      }
    }
    if (named != 5) return std::nullopt;
    if (r.header.project_id != project_id || r.header.kind != kind ||
        !fsutil::safe_segment(r.header.org_id) || r.header.disk_sha256.size() != 64) {
      return std::nullopt;
    }
    records.push_back(std::move(r));
  }
  return records;
}

// The SHA-256 of a file read in pieces: a save's hash of a large document never holds it whole
// (on a thread of the save, a buffer that size would stay with that thread's allocator).
std::expected<std::string, AppError> streamed_sha256_hex(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::unexpected(AppError::from_errno(errno));
  hash::Sha256 hasher;
  std::vector<char> buffer(std::size_t{1} << 16);
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
    hasher.update(std::string_view(buffer.data(), n));
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(AppError::from_errno(err));
  return hasher.finish_hex();
}

// carry_committed_text for an intent file this process wrote last, as `known` says, from its
// stamps: the same answer and text, without parsing the file and, while the document keeps its
// stamp, without reading the document. None, with `file` as it was, where the stamps no longer
// say (the slow path then reads both).
std::optional<bool> carry_known(const Paths& at, const KnownIntent& known, const std::string& owner,
                                std::string_view next_sha, std::string& file) {
  if (fsutil::file_stamp(at.intents) != known.file) return std::nullopt;
  if (fsutil::file_stamp(at.document) != known.document) {
    auto digest = streamed_sha256_hex(at.document);
    if (!digest) {
      if (digest.error().io_kind() != IoKind::NotFound) return std::nullopt;
      return true;  // no document: nothing committed
    }
    if (*digest != known.header.disk_sha256) return true;
  }
  if (known.header.org_id != owner) throw AppError::config(std::string(kOwnerChanged));
  if (known.header.disk_sha256 == next_sha) return true;
  const std::size_t start = file.size();
  if (known.file.size < 2) return std::nullopt;
  auto read = fsutil::append_range_if_stamp(at.intents, known.file, 1, known.file.size - 2, file);
  if (!read || !*read) return std::nullopt;
  // The record as written: its fields' text, then the payload, then '}'.
  std::string fields;
  (void)append_intent_text(fields, known.header, "");
  fields.pop_back();
  if (file.size() - start < fields.size() + 1 || file.compare(start, fields.size(), fields) != 0 ||
      file.back() != '}') {
    file.resize(start);
    return std::nullopt;
  }
  file.push_back(',');
  return true;
}

// persist_tree's carry-over of the committed intent, from the texts: appends to `file` the
// record of the intent committed against the document now on disk, then ',', unless there is
// none or it is the save of `next_sha` itself. False, with `file` as it was, for anything
// committed_at must decide (its errors included). Throws "project document intent owner
// changed" for a committed intent of another workspace than `owner`, as persist_tree does.
bool carry_committed_text(const Paths& at, std::string_view project_id, std::string_view kind,
                          const std::string& owner, std::string_view next_sha, std::string& file) {
  const std::size_t start = file.size();
  if (const std::optional<KnownIntent> known = known_intent(at.intents)) {
    if (std::optional<bool> carried = carry_known(at, *known, owner, next_sha, file)) {
      return *carried;
    }
  }
  bool usable = false;
  std::optional<Intent> committed;
  auto loaded = fsutil::load_current_or_err(
      at.intents, [&](std::string_view bytes) -> std::expected<bool, AppError> {
        const std::optional<std::vector<TextRecord>> records = text_records(bytes, project_id, kind);
        if (!records) return false;
        if (records->empty()) return usable = true;
        auto document = fsutil::read_file_bytes(at.document);
        if (!document) {
          if (document.error().io_kind() != IoKind::NotFound) return false;
          return usable = true;
        }
        const std::string digest = hash::sha256_hex(*document);
        const TextRecord* last = nullptr;
        for (const TextRecord& r : *records) {
          if (r.header.disk_sha256 == digest) last = &r;
        }
        if (!last) return usable = true;
        const std::size_t payload_at = append_intent_text(file, last->header, "");
        file.pop_back();
        if (!json::append_sorted_compact(file, *document)) {
          file.resize(start);
          return false;
        }
        const std::string_view canonical = std::string_view(file).substr(payload_at);
        for (const TextRecord& r : *records) {
          if (r.header.disk_sha256 == digest && r.payload != canonical) {
            // Another text of the same value, or another value: committed_at compares values.
            file.resize(start);
            return false;
          }
        }
        committed = last->header;
        return usable = true;
      });
  if (!loaded) {
    file.resize(start);
    return false;
  }
  if (!loaded->has_value()) return true;  // no intent file: nothing to carry over
  if (!usable) {
    file.resize(start);
    return false;
  }
  if (!committed) return true;
  if (committed->org_id != owner) throw AppError::config(std::string(kOwnerChanged));
  if (committed->disk_sha256 == next_sha) {
    file.resize(start);
    return true;
  }
  file += "},";
  return true;
}

// From this size on, persist_text writes the document, hashes it and carries the waiting intent
// over on threads of their own while it makes the payload's text: each of them costs about as
// much as that text for a large board. Below it the same steps run one after the other.
constexpr std::size_t kOverlappedBytes = 1 << 20;

// persist for a project of `owner` from the texts alone: the document's bytes are written into
// the intent and the outbox line as their sorted compact text, without a tree of either. False,
// with nothing written, where the texts do not allow it (persist_tree then runs).
//
// The files change in the order persist_tree changes them: the intent file with the waiting
// intent and the new one, the document (with its backup), the outbox line, then the intent file
// with the new intent alone (or removed). Their contents are written and flushed ahead (staged),
// the document's while the payload's text is made, so what waits on the disk is the renames.
bool persist_text_at(const Paths& at, std::string_view project_id, std::string_view kind,
                     const std::string& owner, std::string_view bytes, bool early);

bool persist_text(const Paths& at, std::string_view project_id, std::string_view kind,
                  const std::string& owner, std::string_view bytes) {
  // Overlapped only into a folder that exists: a save that fails on its bytes creates nothing.
  std::error_code ec;
  const bool early =
      bytes.size() >= kOverlappedBytes && fs::is_directory(at.document.parent_path(), ec);
  return persist_text_at(at, project_id, kind, owner, bytes, early);
}

bool persist_text_at(const Paths& at, std::string_view project_id, std::string_view kind,
                     const std::string& owner, std::string_view bytes, bool early) {
  const std::launch overlap = early ? std::launch::async : std::launch::deferred;
  std::future<std::expected<fsutil::StagedFile, AppError>> document =
      std::async(overlap, [&] { return fsutil::stage_save_with_backup(at.document, bytes); });
  // The intent file of both intents is started beside the payload's text: "[", the carried
  // record and its ',' (if any), the new record's text up to its payload.
  struct Started {
    std::string carried = "[";
    std::string head;
    std::optional<std::string> sha;  // none: the texts cannot carry the waiting intent over
    bool carries = false;            // a waiting intent was carried over
    std::expected<fsutil::StagedFile, AppError> both;
  };
  const std::optional<KnownIntent> known_now = known_intent(at.intents);
  const std::optional<fsutil::FileStamp> intents_now = fsutil::file_stamp(at.intents);
  const bool read_whole = intents_now && !(known_now && known_now->file == *intents_now);
  std::future<Started> started = std::async(read_whole ? std::launch::deferred : overlap, [&] {
    Started s;
    s.sha = hash::sha256_hex(bytes);
    if (const std::optional<KnownIntent> known = known_intent(at.intents)) {
      s.carried.reserve(known->file.size + 1);
    }
    if (!carry_committed_text(at, project_id, kind, owner, *s.sha, s.carried)) {
      s.sha.reset();
      return s;
    }
    const Intent next{owner, std::string(project_id), std::string(kind), *s.sha, nullptr};
    (void)append_intent_text(s.head, next, "");
    s.head.pop_back();  // the '}' after the empty payload
    s.carries = s.carried.size() > 1;
    if (early) {
      s.both = fsutil::StagedFile::start(at.intents, false);
      if (s.both) {
        if (auto written = s.both->write({s.carried, s.head}); !written) {
          s.both = std::unexpected(written.error());
        }
      }
      // The carried record is on its way to the disk; its text is not needed again.
      std::string().swap(s.carried);
    }
    return s;
  });
  // A waiting intent this process does not know by its stamps is read and checked whole (both
  // files and the document's canonical text): that comes first, on this thread, so that its
  // buffers are gone before the payload's text is made.
  if (read_whole) started.wait();
  std::string payload;
  payload.reserve(bytes.size());  // about what the compact text of a pretty one needs, or less
  const bool payload_made = json::append_sorted_compact(payload, bytes);
  // Rethrows the carry-over's refusal of another owner, as persist_tree refuses it.
  Started s = started.get();
  if (!payload_made || !s.sha) return false;  // the staged files go with their owners

  const Intent next{owner, std::string(project_id), std::string(kind), *s.sha, nullptr};
  const bool carries = s.carries;
  // With an intent carried over, the save was signed out and most likely still is: the file of
  // the new intent alone is staged too (dropped when the change is queued after all).
  std::future<std::expected<fsutil::StagedFile, AppError>> alone;
  if (carries) {
    alone = std::async(overlap, [&] {
      return fsutil::stage_write_atomic(at.intents, {"[", s.head, payload, "}]"});
    });
  }
  if (!early) s.both = fsutil::StagedFile::start(at.intents, false);
  if (!s.both) throw std::move(s.both.error());
  if (auto written = early ? s.both->write({payload, "}]"})
                           : s.both->write({s.carried, s.head, payload, "}]"});
      !written) {
    throw std::move(written.error());
  }
  if (auto flushed = s.both->flush(); !flushed) throw std::move(flushed.error());
  fsutil::StagedFile& both = *s.both;
  auto staged_document = document.get();
  if (!staged_document) throw std::move(staged_document.error());

  forget_intent(at.intents);
  intent_writes().fetch_add(1);
  fsutil::FileStamp intents_stamp;
  check(both.commit(&intents_stamp));
  fsutil::FileStamp document_stamp;
  check(staged_document->commit(&document_stamp));

  // publish_locked for the new intent, the only one committed now.
  publish_after_commit(at, [&] {
    const types::Project project = registry::get_project(project_id);
    if (!project.org_id || *project.org_id != owner) {
      throw AppError::config(std::string(kOwnerChanged));
    }
    check(fsutil::sync_parent_directory(at.document));
    auto queued = sync::try_enqueue_text(owner, kind, project_id, "upsert", payload,
                                         "Updated " + std::string(kind));
    if (!queued) throw std::move(queued.error());
    if (!*queued) {
      if (carries) {
        intent_writes().fetch_add(1);
        auto staged_alone = alone.get();
        if (!staged_alone) throw std::move(staged_alone.error());
        check(staged_alone->commit(&intents_stamp));
      }
      // A stamp taken within the tick of its file's change may be shared by a later file. A
      // large save waits out that tick, so that its next save knows both files.
      if (early) {
        fsutil::settle_stamp(intents_stamp);
        fsutil::settle_stamp(document_stamp);
      }
      if (fsutil::stamp_settled(intents_stamp) && fsutil::stamp_settled(document_stamp)) {
        remember_intent(KnownIntent{at.intents.string(), intents_stamp, document_stamp, next});
      }
      return;
    }
    write_intents_at(at, {});
  });
  return true;
}

}  // namespace

void persist(std::string_view project_id, std::string_view kind, std::string_view bytes) {
  const Paths at = paths(project_id, kind);
  const std::optional<std::string> owner = owner_for_save(project_id);
  sync::field_stamps::note_local_mutation();
  if (!owner) {
    check(fsutil::save_with_backup(at.document, bytes));
    return;
  }
  check(fsutil::safe_segment(*owner));
  if (persist_text(at, project_id, kind, *owner, bytes)) {
    text_save_count().fetch_add(1);
    return;
  }
  persist_tree(at, project_id, kind, *owner, bytes);
}

std::uint64_t text_saves() { return text_save_count().load(); }

void persist_general(std::string_view project_id, std::string_view kind, std::string_view bytes) {
  const Paths at = paths(project_id, kind);
  const std::optional<std::string> owner = owner_for_save(project_id);
  sync::field_stamps::note_local_mutation();
  if (!owner) {
    check(fsutil::save_with_backup(at.document, bytes));
    return;
  }
  check(fsutil::safe_segment(*owner));
  persist_tree(at, project_id, kind, *owner, bytes);
}

std::size_t reconcile_locked(std::string_view project_id, std::string_view kind) {
  const Paths at = paths(project_id, kind);
  bool present = false;
  const std::vector<Intent> committed = committed_at(at, project_id, kind, present);
  if (!committed.empty()) return publish_locked(at, project_id, kind, committed);
  // A file of intents that never committed goes; no file needs no removal.
  if (present) write_intents_at(at, {});
  return 0;
}

namespace {

// Which of board, comments and shot lists have an intent file, or a backup of one, in the
// project's folder: one listing per project instead of a failed open and a backup scan per kind.
// A kind with neither has nothing to reconcile. Nothing when the folder cannot be listed: the
// store's own reconcile then answers, and reports its error, as it always has.
// `projects_root` and `data_root` are resolved once per pass; the folder is the one
// project_dir_path names.
std::optional<std::array<bool, 3>> kinds_with_intent_files(const fs::path& projects_root,
                                                          const fs::path& data_root,
                                                          std::string_view project_id) {
  try {
    workspace::check_store_id(project_id);
  } catch (const AppError&) {
    return std::nullopt;
  }
  // project_dir_in's choice, made by the open itself: the folder under the projects root, else
  // the legacy one at the top of the data root.
  DIR* d = ::opendir((projects_root / project_id).c_str());
  if (d == nullptr && errno == ENOENT) d = ::opendir((data_root / project_id).c_str());
  if (d == nullptr) return std::nullopt;
  static const std::array<std::string, 3> kNames = {".sync-intent-" + std::string(kBoard) + ".json",
                                                    ".sync-intent-" + std::string(kComments) + ".json",
                                                    ".sync-intent-" + std::string(kShotlists) + ".json"};
  std::array<bool, 3> found{};
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(".sync-intent-")) continue;
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      if (name.starts_with(kNames[k]) &&
          (name.size() == kNames[k].size() ||
           name.substr(kNames[k].size()).starts_with(fsutil::kBackupInfix))) {
        found[k] = true;
      }
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::size_t reconcile_pending_at(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  const std::shared_ptr<const types::Registry> reg = registry::load_registry_shared();
  struct Store {
    std::string_view kind;
    bool (*reconcile)(std::string_view);
  };
  static constexpr Store kStores[] = {{kBoard, &board::reconcile_sync_intent},
                                      {kComments, &registry::comments::reconcile_sync_intent},
                                      {kShotlists, &shotlist::reconcile_sync_intent}};
  std::size_t count = 0;
  std::optional<AppError> first;
  std::optional<std::pair<fs::path, fs::path>> roots;  // projects folder, data root
  try {
    roots.emplace(workspace::projects_dir(), fsutil::data_root());
  } catch (const AppError&) {
    // Each store's reconcile meets and reports the same failure.
  }
  for (const types::Project& project : reg->projects) {
    const std::optional<std::array<bool, 3>> listed =
        roots ? kinds_with_intent_files(roots->first, roots->second, project.id) : std::nullopt;
    for (std::size_t k = 0; k < std::size(kStores); ++k) {
      const Store& store = kStores[k];
      if (listed && !(*listed)[k]) continue;
      try {
        if (store.reconcile(project.id)) ++count;
      } catch (const AppError& e) {
        std::string where;
        try {
          where = paths(project.id, store.kind).intents.string();
        } catch (const AppError&) {
          where = "(no project folder)";
        }
        // A stuck intent fails every pass until someone mends its file: say which file.
        log::logger("zorv_lib::sync_doc_intent")
            ->warn("project document intent recovery failed: {} (project {}, {}, {})", e.what(),
                   project.id, store.kind, where);
        if (!first) first = e;
      }
    }
  }
  if (first) throw std::move(*first);
  return count;
}

namespace {

// The last pass that succeeded: its data root, account generation and the intent writes counted
// when it began.
struct CleanPass {
  std::string root;
  std::uint64_t generation = 0;
  std::uint64_t writes = 0;
};

std::mutex& clean_mutex() {
  static std::mutex m;
  return m;
}

std::optional<CleanPass>& last_clean_pass() {
  static std::optional<CleanPass> pass;
  return pass;
}

}  // namespace

std::size_t reconcile_pending_if_any_at(std::uint64_t generation) {
  std::string root;
  try {
    root = fsutil::data_root().string();
  } catch (const AppError&) {
    return reconcile_pending_at(generation);  // which meets and reports the same failure
  }
  const std::uint64_t writes = intent_writes().load();
  {
    std::lock_guard lock(clean_mutex());
    const std::optional<CleanPass>& clean = last_clean_pass();
    if (clean && clean->root == root && clean->generation == generation &&
        clean->writes == writes) {
      return 0;
    }
  }
  const std::size_t queued = reconcile_pending_at(generation);
  std::lock_guard lock(clean_mutex());
  last_clean_pass() = CleanPass{std::move(root), generation, writes};
  return queued;
}

}  // namespace zorv::sync_doc_intent
