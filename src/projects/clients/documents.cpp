/*
 * Stores, lists, reads, trashes and exports an entity's documents: plain files in one folder, with
 * hidden side files, a text cache and a trash beside them. An add settles side-file entries still
 * owed, then store_one records intents and writes the bytes and the cache, and record_stored
 * writes the status and type entries under the entity's lock and publishes the upload. A picked
 * folder runs store_one for its files and record_stored once at the end. Deletion records its
 * intent first, then moves files and updates the side files under one lock.
 */
#include "clients/documents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "clients/doc_text.hpp"
#include "clients/internal/side_files.hpp"
#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "memory/brain_ops.hpp"
#include "memory/entity_files.hpp"
#include "memory_audit/memory_audit.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "platform/user_dirs.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "workspace/deny_list.hpp"
#include "workspace/local_source.hpp"

// preview_client_document hands this process's environment to the program it starts.
extern char** environ;

namespace zorv::clients {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "zorv_lib::memory";
// Longest file name, in bytes, that trash_doc_in builds, with its stamp and tag counted in.
constexpr std::size_t kNameMax = 255;

AppError too_large() { return AppError::client(400, "Documents are limited to 256 MiB."); }
AppError cannot_open() { return AppError::config("Couldn't open that document."); }

// Passes the error of one result type on as that of another. The error is moved out, so `r` must
// hold one and its error is not to be read again afterwards.
template <class T>
std::unexpected<AppError> failed(std::expected<T, AppError>& r) {
  return std::unexpected(std::move(r.error()));
}

std::expected<std::string, AppError> read_document_at(int dir_fd, const char* name, bool follow,
                                                      std::string_view shown) {
  // The size cap goes in with its own error, the same one that add_client_document answers for too
  // many bytes.
  return internal::read_regular_at(dir_fd, name, follow, kMaxDocumentBytes, shown, too_large());
}

std::expected<std::string, AppError> read_document(const fs::path& path, bool follow) {
  return read_document_at(AT_FDCWD, path.c_str(), follow, path.string());
}

fs::path cache_path(const fs::path& docs, std::string_view name) {
  // ".txt" is added to the whole name, not put in place of its ending: "plan.pdf" and "plan.docx"
  // get "plan.pdf.txt" and "plan.docx.txt" and do not share a cache.
  return docs / kDocTextDir / (std::string(name) + ".txt");
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// Succeeds when the file is already gone, so it can be repeated. After a removal the parent
// directory is synced, since the unlink might otherwise be lost in a power failure.
std::expected<void, AppError> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // A name too long for the file system cannot have been written, as with a cache of a name
    // near the file-name limit.
    if (errno == ENOENT || errno == ENAMETOOLONG) return {};
    return std::unexpected(AppError::from_errno(errno));
  }
  return fsutil::sync_parent_directory(path);
}

// The documents folder of an accepted id and name.
std::expected<fs::path, AppError> checked_docs(std::string_view entity_id, std::string_view name) {
  // Both checks come before a path is built, because callers join the name to the folder as it
  // stands.
  if (auto ok = fsutil::safe_segment(entity_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_document_name(name); !ok) return std::unexpected(std::move(ok.error()));
  return documents_dir(entity_id);
}

// What one stored file leaves for the side files, written once per add or per walk.
struct Stored {
  // The sanitised name, which is also the key in the side files.
  std::string name;
  // The label given by the caller, trimmed, or the one inferred from the name. None leaves an
  // earlier entry in the type map as it is.
  std::optional<std::string> type;
  std::optional<std::string> skip;  // the skip reason, none when the file has text
  change_intents::Prepared upload;  // recorded before the bytes were written
  change_intents::Prepared books;   // the side files it owes, recorded before the bytes too
};

// ---- the side files a stored document owes

// Side-file intents belong to this device's store, not to a workspace.
constexpr std::string_view kLocalOwner = "local";

// The skip reason of a document's bytes, none when they have text.
std::optional<std::string> skip_of(std::string_view name, std::string_view bytes,
                                   const std::optional<std::string>& text) {
  if (text) return std::nullopt;
  // value_or covers a document that gave no text although skip_reason_for finds no reason for it,
  // so a document without text always gets one.
  return std::string(skip_reason_text(skip_reason_for(name, bytes).value_or(SkipReason::NothingToRead)));
}

// The status and type entries of `stored` written into the side files; the caller holds the
// books' lock. The first failure, with what could be written written.
std::expected<void, AppError> write_books_locked(const fs::path& docs, std::span<const Stored> stored) {
  // Holds the earliest error while the work goes on: a status file that cannot be written does not
  // keep the type map from being saved.
  std::optional<AppError> first;
  DocStatusFile status = load_doc_status(docs);
  bool status_changed = false;
  for (const Stored& s : stored) {
    if (s.skip) {
      auto [it, added] = status.skipped.try_emplace(s.name, *s.skip);
      // An unchanged reason needs no write; a new name or another reason marks the file as
      // changed.
      if (added || it->second != *s.skip) {
        it->second = *s.skip;
        status_changed = true;
      }
    } else {
      // A later file of the same name in one walk has text where the earlier had none.
      status_changed |= status.skipped.erase(s.name) > 0;
    }
  }
  if (status_changed) {
    // save_doc_status swallows its error, so the file is replaced directly here: record_stored and
    // settle must know whether the entry got written.
    if (auto saved = internal::replace_side_file(docs, kDocStatusFile, internal::write_status(status),
                                                 internal::check_status);
        !saved)
      first = std::move(saved.error());
  }
  DocNameMap type_map = load_doc_meta(docs);
  bool types_changed = false;
  for (const Stored& s : stored) {
    if (!s.type) continue;
    auto& slot = type_map[s.name];
    // A name new to the map has an empty slot, so a first type and a changed type both count as a
    // change.
    if (slot != *s.type) {
      slot = *s.type;
      types_changed = true;
    }
  }
  if (types_changed) {
    if (auto saved = save_doc_meta(docs, type_map); !saved && !first) first = std::move(saved.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// An owed entry is written only while the document holds the bytes its add wrote: a document
// replaced or deleted since has books of its own.
class DocumentBookPublisher final : public change_intents::Publisher {
 public:
  // Answers true for a dropped intent as well as for a published one: in both cases nothing is
  // left to do for it.
  std::expected<bool, AppError> publish(const change_intents::ChangeIntent& intent) override {
    auto outcome = settle(intent);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return true;
  }
  std::expected<std::vector<change_intents::Outcome>, AppError> recover(
      std::span<const change_intents::ChangeIntent> intents) override {
    // Each intent starts as Waiting, which is also the answer for one that fails. out[i] belongs
    // to intents[i], and one failure does not hold up those after it.
    std::vector<change_intents::Outcome> out(intents.size(), change_intents::Outcome::Waiting);
    for (std::size_t i = 0; i < intents.size(); ++i) {
      auto outcome = settle(intents[i]);
      if (outcome) {
        out[i] = *outcome;
      } else {
        log::logger(kLogTarget)->warn("document books of {} wait: {}", intents[i].entity_id,
                                      outcome.error().message());
      }
    }
    return out;
  }

 private:
  // Rebuilds the entry from the intent and from the file as it is now. The type comes from the
  // intent, while the skip reason is not recorded there and is worked out again from the bytes.
  static std::expected<change_intents::Outcome, AppError> settle(const change_intents::ChangeIntent& intent) {
    try {
      Stored s;
      // at() and get() throw when a field is missing or of another kind. The handlers below turn
      // that into an error, so in recover one such intent waits and the others go on.
      s.name = intent.body.at("name").get<std::string>();
      if (auto t = intent.body.find("type"); t != intent.body.end()) s.type = t->get<std::string>();
      const std::string digest = intent.body.at("sha256").get<std::string>();
      auto docs = checked_docs(intent.entity_id, s.name);
      if (!docs) return std::unexpected(std::move(docs.error()));
      // Held from the read to the save, so that no other holder of this lock changes the side
      // files between the digest check and the write.
      const auto held = lock_doc_books(intent.entity_id);
      auto bytes = read_document(*docs / s.name, /*follow=*/false);
      if (!bytes) {
        // A document that is gone has nothing left to describe. Another read error may pass, so it
        // is returned and the intent is not dropped.
        if (bytes.error().io_kind() == IoKind::NotFound) return change_intents::Outcome::Dropped;
        return std::unexpected(std::move(bytes.error()));
      }
      if (hash::sha256_hex(*bytes) != digest) return change_intents::Outcome::Dropped;
      s.skip = skip_of(s.name, *bytes, extract_document_text(s.name, *bytes));
      if (auto written = write_books_locked(*docs, std::span<const Stored>(&s, 1)); !written)
        return std::unexpected(std::move(written.error()));
      return change_intents::Outcome::Published;
    } catch (const AppError& e) {
      return std::unexpected(e);
    } catch (const std::exception& e) {
      return std::unexpected(AppError::config(e.what()));
    }
  }
};

void install_books_once() {
  // Several threads may add their first document at once. call_once lets one install the publisher
  // while the others wait for it, so it is in place before an intent is recorded or published.
  static std::once_flag once;
  std::call_once(once, install_document_book_publisher);
}

// Writes the books that earlier adds left owed, before this add changes them.
void finish_owed_books() {
  install_books_once();
  // A failure here is logged and does not stop the new add; the entries stay owed.
  if (auto done = change_intents::publish_pending(kDocumentBookIntent); !done)
    log::logger(kLogTarget)->warn("document books wait for the next add: {}", done.error().message());
}

std::expected<change_intents::Prepared, AppError> record_books(std::string_view entity_id,
                                                               std::string_view name,
                                                               std::string_view bytes,
                                                               const std::optional<std::string>& type) {
  install_books_once();
  change_intents::ChangeIntent intent;
  intent.kind = std::string(kDocumentBookIntent);
  intent.workspace_id = std::string(kLocalOwner);
  intent.entity_id = std::string(entity_id);
  // The digest ties the intent to exactly these bytes. settle hashes the stored file again and
  // drops the intent when the two differ.
  intent.body = {{"name", std::string(name)}, {"sha256", hash::sha256_hex(bytes)}};
  // Left out when there is no type; settle looks the field up as optional.
  if (type) intent.body["type"] = *type;
  return change_intents::prepare(std::move(intent));
}

// The records of an earlier file of this name describe content that is about to go, so they
// go first: a crash after this leaves the old document unlearned, never the new one taken for
// learned.
std::expected<void, AppError> forget_earlier(std::string_view entity_id, const fs::path& docs,
                                             const std::string& name) {
  const auto held = lock_doc_books(entity_id);
  DocIngestMap counts = load_doc_ingest_in(docs);
  if (counts.erase(name) > 0) {
    // The count is what marks a document as learned. If it cannot be removed, the add ends here,
    // before new bytes are written under the old mark; a status file that cannot be saved does not
    // end it.
    if (auto saved = save_doc_ingest_in(docs, counts); !saved) return saved;
  }
  DocStatusFile status = load_doc_status(docs);
  // Both erasures run before their results are tested. Joined by || in one expression, the second
  // would not run when the first had removed something.
  const bool skipped = status.skipped.erase(name) > 0;
  const bool failed = status.failed.erase(name) > 0;
  if (skipped || failed) save_doc_status(docs, status);
  // document_text prefers the cache to the file, so a cache left behind would answer with the old
  // document's text.
  return remove_if_present(cache_path(docs, name));
}

// Writes the bytes of an accepted, sanitised name and its text cache; answers what the side
// files need.
// `booked` is false only when the caller knows that no side file names it (a walk looks once).
// `owed` records the side files as owed before the bytes are written; a walk of up to
// kWalkFileCap files leaves that out (one journal rewrite per file would grow with the walk),
// so a walk's side file that fails is only logged.
std::expected<Stored, AppError> store_one(std::string_view entity_id, const fs::path& docs,
                                          std::string name, std::string_view bytes,
                                          std::optional<std::string_view> doc_type,
                                          bool booked = true, bool owed = true) {
  // A name without entries can have nothing but a cache left over, which spares a walk the lock
  // and the two side-file reads for such a file.
  if (booked) {
    if (auto ok = forget_earlier(entity_id, docs, name); !ok) return std::unexpected(std::move(ok.error()));
  } else if (auto ok = remove_if_present(cache_path(docs, name)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  Stored out;
  // A type of blanks counts as none and leaves the choice to the name: " Packaging " is stored as
  // "Packaging", while "  " leads to infer_doc_type.
  if (doc_type && !text::trim(*doc_type).empty()) {
    out.type = std::string(text::trim(*doc_type));
  } else if (auto inferred = infer_doc_type(name)) {
    out.type = std::string(*inferred);
  }
  // The upload is recorded before the bytes are written; a failed write settles it (dropped
  // when the file is not there).
  auto upload = memory::brain_ops()->prepare_doc_add(
      entity_id, name, out.type ? std::optional<std::string_view>(*out.type) : std::nullopt);
  if (!upload) return std::unexpected(std::move(upload.error()));
  out.upload = std::move(*upload);
  if (owed) {
    auto books = record_books(entity_id, name, bytes, out.type);
    if (!books) return std::unexpected(std::move(books.error()));
    out.books = std::move(*books);
  }
  if (auto ok = fsutil::write_atomic(docs / name, bytes); !ok) {
    // The bytes did not land, so no side-file entry is owed for them.
    out.books.discard();
    return std::unexpected(std::move(ok.error()));
  }

  // This one result feeds both the skip reason and the cache, so the two agree.
  const std::optional<std::string> text = extract_document_text(name, bytes);
  out.skip = skip_of(name, bytes, text);
  // An empty cache file stands for "no text", so the next reader does not extract again.
  (void)fsutil::write_atomic(cache_path(docs, name), text ? std::string_view(*text) : std::string_view());

  // Moved only now, because extraction, the skip reason and the cache path above still read
  // `name`.
  out.name = std::move(name);
  return out;
}

// One load-change-save of the status file and one of the type map for everything stored; then
// the additions go to brain sync. The documents are in place, so the add has happened: a side
// file that cannot be written is logged and left owed to the next add or start.
void record_stored(std::string_view entity_id, const fs::path& docs, std::vector<Stored>& stored) {
  if (stored.empty()) return;
  std::expected<void, AppError> written;
  {
    // One lock and one save per side file serve the whole batch, however many files a walk stored.
    const auto held = lock_doc_books(entity_id);
    written = write_books_locked(docs, stored);
  }
  bool unowed_failed = false;
  // Three cases: the entries are written and the intent is finished; they are not written but were
  // recorded, so the intent is deferred with the error; or they were not recorded, as in a walk,
  // and one log line covers them together.
  for (Stored& s : stored) {
    if (written) {
      s.books.finish();
    } else if (s.books) {
      s.books.defer(written.error());
    } else {
      unowed_failed = true;
    }
  }
  if (unowed_failed)
    log::logger(kLogTarget)->warn("document types of {} were not saved: {}", entity_id, written.error().message());
  const auto ops = memory::brain_ops();
  // The uploads are published whatever became of the side files, since the documents are stored,
  // and after the lock's block has ended, as BrainOps must not be called under it.
  for (Stored& s : stored) {
    ops->publish_doc_add(entity_id, s.name,
                         s.type ? std::optional<std::string_view>(*s.type) : std::nullopt,
                         std::move(s.upload));
  }
}

// The sanitised name of an add, refused as add_client_document refuses it.
std::expected<std::string, AppError> accepted_name(std::string_view name) {
  // The name is tested twice: as given, to be a single path segment, and again after the
  // replacement of reserved characters, because that second form becomes the file name.
  if (auto ok = fsutil::safe_segment(name); !ok) return std::unexpected(std::move(ok.error()));
  std::string file_name = document_file_name(name);
  if (auto ok = check_document_name(file_name); !ok) return std::unexpected(std::move(ok.error()));
  return file_name;
}

// ---- walking a folder

struct Walk {
  std::string_view entity_id;
  fs::path docs;
  std::optional<std::string_view> doc_type;
  std::set<std::string> booked;  // names with an ingest count or a status entry when it began
  // Regular files reached so far in the whole tree. They are counted before their name is checked
  // and they are read, so refused and unreadable ones use up the cap too.
  std::size_t files = 0;
  std::size_t denied = 0;  // entries the deny list names, passed over
  // Set when a file beyond the cap is met. The state is shared by the levels of the recursion, so
  // each of them stops.
  bool capped = false;
  std::vector<Stored> stored;
};

// Stores the files of one folder and goes down into its subfolders. Depth 0 is the picked folder,
// and a folder at depth kWalkDepth is not listed. Subfolder names do not enter the document name:
// "a/x.txt" and "b/x.txt" are both stored as "x.txt", and the one met later replaces the other.
// `shown` serves messages only, as entries are opened relative to `dir_fd`.
void walk(int dir_fd, int depth, const fs::path& shown, Walk& w) {
  if (depth >= kWalkDepth || w.capped) return;
  // fdopendir takes over the descriptor it gets and closedir closes it. The stream therefore gets
  // a duplicate, and `dir_fd` stays open for the openat and fstatat calls and for its owner.
  const int listed = ::dup(dir_fd);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  // A failed fdopendir has not taken the descriptor, so it is closed by hand.
  if (!dir) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const char* raw = entry->d_name;
    if (raw[0] == '.') continue;  // hidden entries, "." and ".." alike
    // The deny list beats the grant and the picked folder alike: a key file or keychain folder
    // inside is never read.
    if (workspace::deny_reason(fs::path(raw))) {
      ++w.denied;
      continue;
    }
    struct stat st {};
    // An entry that vanished since it was listed fails here and is passed over.
    if (::fstatat(dir_fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The flags repeat the type check at the moment of opening: an entry exchanged for a link or
      // a file since the stat is not entered.
      Fd sub(::openat(dir_fd, raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) walk(sub.get(), depth + 1, shown / raw, w);
      // Leaves the loop instead of returning, so that the stream is still closed below.
      if (w.capped) break;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, FIFOs, devices, sockets
    // Tested before counting, so the flag is set by the first file too many: a tree with exactly
    // kWalkFileCap files is stored whole and not reported as cut off.
    if (w.files >= kWalkFileCap) {
      w.capped = true;
      break;
    }
    ++w.files;
    auto name = accepted_name(raw);
    // A file that is refused, cannot be read or cannot be stored is left out, and the walk goes on
    // with the next one.
    if (!name) continue;
    auto bytes = read_document_at(dir_fd, raw, /*follow=*/false, (shown / raw).string());
    if (!bytes) continue;
    // The set dates from the start of the walk. A second file of the same name in the tree still
    // counts as unbooked, because the walk's own entries are written only after it ends.
    const bool booked = w.booked.contains(*name);
    auto stored = store_one(w.entity_id, w.docs, std::move(*name), *bytes, w.doc_type, booked,
                            /*owed=*/false);
    if (stored) w.stored.push_back(std::move(*stored));
  }
  ::closedir(dir);
}

std::string lossy_name(const fs::path& p) { return text::from_utf8_lossy(p.filename().native()); }

}  // namespace

std::string document_file_name(std::string_view name) {
  return fsutil::underscore_reserved_chars(name);
}

std::expected<Documents, AppError> add_client_document(std::string_view entity_id,
                                                       std::string_view name,
                                                       std::string_view bytes,
                                                       std::optional<std::string_view> doc_type) {
  if (auto ok = fsutil::safe_segment(entity_id); !ok) return std::unexpected(std::move(ok.error()));
  auto file_name = accepted_name(name);
  if (!file_name) return failed(file_name);
  // Refused before the folder is created, so an oversized add leaves nothing behind.
  if (bytes.size() > kMaxDocumentBytes) return std::unexpected(too_large());
  auto docs = documents_dir(entity_id);
  if (!docs) return failed(docs);
  if (auto made = fsutil::create_dir_all(*docs); !made) return std::unexpected(std::move(made.error()));
  finish_owed_books();
  auto stored = store_one(entity_id, *docs, std::move(*file_name), bytes, doc_type);
  if (!stored) return failed(stored);
  std::vector<Stored> one;
  one.push_back(std::move(*stored));
  record_stored(entity_id, *docs, one);
  return list_client_documents(entity_id);
}

std::expected<Documents, AppError> add_client_document_from_path(
    std::string_view entity_id, std::string_view path, std::optional<std::string_view> doc_type) {
  if (auto ok = fsutil::safe_segment(entity_id); !ok) return std::unexpected(std::move(ok.error()));
  if (path.empty()) return std::unexpected(AppError::config("Not a file: "));
  const fs::path chosen{std::string(path)};
  // The house admission: nothing outside a pick or a grant is opened, and what is read comes
  // through the descriptor that was checked.
  workspace::OpenedSource source;
  // The workspace functions report by throwing, while this module answers by value, so their
  // errors are caught and handed back.
  try {
    source = workspace::open_local_file_or_folder(chosen);
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }
  // Folder or file is told by the stat that came with the opened source; a second look at the path
  // could meet something else.
  if (S_ISDIR(source.st.st_mode)) {
    auto docs = documents_dir(entity_id);
    if (!docs) return failed(docs);
    if (auto made = fsutil::create_dir_all(*docs); !made) return std::unexpected(std::move(made.error()));
    finish_owed_books();
    Walk w{entity_id, *docs, doc_type};
    {
      // The names with records are gathered once, and the lock is released before the walk,
      // because store_one takes it by itself for a booked name.
      const auto held = lock_doc_books(entity_id);
      for (const auto& entry : load_doc_ingest_in(*docs)) w.booked.insert(entry.first);
      const DocStatusFile status = load_doc_status(*docs);
      for (const auto& entry : status.skipped) w.booked.insert(entry.first);
      for (const auto& entry : status.failed) w.booked.insert(entry.first);
    }
    walk(source.fd.get(), 0, chosen, w);
    if (w.capped) {
      log::logger(kLogTarget)->info("folder {} has more than {} files; the first {} were added",
                                    chosen.string(), kWalkFileCap, w.files);
    }
    if (w.denied > 0) {
      log::logger(kLogTarget)->info("folder {}: {} entries on the deny list were skipped",
                                    chosen.string(), w.denied);
    }
    // Runs after a capped walk too: the files that did get in still need their entries and
    // uploads.
    record_stored(entity_id, *docs, w.stored);
    return list_client_documents(entity_id);
  }
  const std::string name = lossy_name(chosen);
  // A path that ends in a slash has an empty last part and is answered here.
  if (name.empty()) return std::unexpected(AppError::config(fmt::format("Not a file: {}", path)));
  // The stat lets an oversized file be refused before it is read. add_client_document measures the
  // bytes again, which covers a file that grew meanwhile.
  if (static_cast<std::uint64_t>(source.st.st_size) > kMaxDocumentBytes) return std::unexpected(too_large());
  std::string bytes;
  try {
    bytes = workspace::read_local_source(source);
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }
  return add_client_document(entity_id, name, bytes, doc_type);
}

std::expected<Documents, AppError> list_client_documents(std::string_view entity_id) {
  auto entity = memory::client_dir(entity_id);
  if (!entity) return failed(entity);
  const fs::path docs = *entity / kDocumentsDir;
  Documents out;
  Fd dir_fd(::open(docs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened, as when no document was added yet, gives an empty list and no
  // error.
  if (!dir_fd) return out;
  // The side files are loaded without the lock and before the folder is read, so a document added
  // in between may be listed without its type until the next listing.
  const DocNameMap type_map = load_doc_meta(docs);
  const types::DocBookkeeping books = doc_bookkeeping(load_doc_ingest_in(docs), load_doc_status(docs));
  DIR* dir = ::fdopendir(dir_fd.get());
  // When this fails, the Fd still owns the descriptor and closes it; hence the release only after
  // success.
  if (!dir) return out;
  (void)dir_fd.release();  // the stream owns it now
  const std::string docs_text = docs.string();
  std::vector<std::pair<std::string, std::size_t>> keys;
  while (const dirent* entry = ::readdir(dir)) {
    // Names with a leading dot are the side files, the text cache and the trash, which are not
    // documents.
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    types::ClientDocument row;
    row.name = text::from_utf8_lossy(entry->d_name);
    // The path keeps the name's bytes as they are on disk, while row.name may hold replacement
    // characters.
    row.path = docs_text + "/" + entry->d_name;
    if (auto it = type_map.find(row.name); it != type_map.end()) row.doc_type = it->second;
    row.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds join into milliseconds: 12 s and 345678901 ns give 12000 + 345 =
    // 12345. A time before 1970 becomes 0.
    row.modified_ms = st.st_mtim.tv_sec < 0 ? 0
                                            : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                                  st.st_mtim.tv_nsec / 1'000'000;
    row.ingest = types::ingest_state_for(row.name, books);
    // The lower-cased name is kept beside the row's index, so it is built once per row and not
    // again in each comparison.
    keys.emplace_back(unicode::to_lower_full(row.name), out.size());
    out.push_back(std::move(row));
  }
  ::closedir(dir);
  // Stable, so names that differ only in case keep the order in which the folder gave them.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Documents sorted;
  sorted.reserve(out.size());
  // An index occurs once in `keys`, so no row is moved from twice.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(out[index]));
  return sorted;
}

FontFiles font_files(std::string_view entity_id) {
  static constexpr std::array<std::string_view, 5> kFontEndings = {".ttf", ".otf", ".ttc", ".woff",
                                                                   ".woff2"};
  auto entity = memory::client_dir(entity_id);
  // There is no error to answer here: a folder that cannot be reached counts as one without fonts.
  if (!entity) return {};
  const fs::path docs = *entity / kDocumentsDir;
  Fd dir_fd(::open(docs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return {};
  // The listing stream takes a copy of the descriptor; the original opens the files.
  Fd listed(::dup(dir_fd.get()));
  if (!listed) return {};
  DIR* dir = ::fdopendir(listed.get());
  if (!dir) return {};
  (void)listed.release();  // the stream owns it now
  // (shown name, name on disk): a name that is not UTF-8 is shown lossily but opened as it is.
  std::vector<std::pair<std::string, std::string>> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string shown = text::from_utf8_lossy(entry->d_name);
    const std::string lower = text::to_ascii_lowercase(shown);
    if (std::ranges::none_of(kFontEndings, [&](std::string_view end) { return lower.ends_with(end); })) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // Empty files are left out, and a size equal to kMaxFontFileBytes still passes.
    if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxFontFileBytes) continue;
    names.emplace_back(std::move(shown), entry->d_name);
  }
  ::closedir(dir);
  // Sorted before the cut, so which fonts remain depends on their names and not on the folder's
  // order.
  std::ranges::sort(names);
  if (names.size() > kMaxFontFiles) names.resize(kMaxFontFiles);
  FontFiles out;
  for (auto& [shown, on_disk] : names) {
    // The cap holds against a file that grew after it was listed.
    auto bytes = internal::read_regular_at(dir_fd.get(), on_disk.c_str(), /*follow=*/false,
                                           kMaxFontFileBytes, shown,
                                           AppError::io(IoKind::InvalidData, shown + " is too large"));
    // A font that cannot be read is left out without a replacement, since the list was cut before:
    // the result may hold fewer than kMaxFontFiles although more exist.
    if (!bytes) continue;
    out.emplace_back(std::move(shown), std::move(*bytes));
  }
  return out;
}

std::optional<std::string> document_bytes(std::string_view entity_id, std::string_view name) {
  auto docs = checked_docs(entity_id, name);
  if (!docs) return std::nullopt;
  auto bytes = read_document(*docs / std::string(name), /*follow=*/false);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> document_text(std::string_view entity_id, std::string_view name) {
  auto docs = checked_docs(entity_id, name);
  if (!docs) return std::nullopt;
  const fs::path cache = cache_path(*docs, name);
  // The cache is asked first. A blank one records that the document has no text and ends the
  // search; only a cache that cannot be read leads on to the document itself.
  if (auto cached = read_document(cache, /*follow=*/false)) {
    if (is_blank(*cached)) return std::nullopt;
    return std::move(*cached);
  }
  const fs::path path = *docs / std::string(name);
  struct stat before {};
  // Taken before the bytes are read, so that a change during the read or the extraction shows up
  // in the comparison below.
  if (::lstat(path.c_str(), &before) != 0) return std::nullopt;
  auto bytes = read_document(path, /*follow=*/false);
  if (!bytes) return std::nullopt;
  std::optional<std::string> text = extract_document_text(name, *bytes);
  {
    // A replacement that landed meanwhile writes its own cache; this one would be stale.
    const auto held = lock_doc_books(entity_id);
    // The same inode, device and modification time mean that the file was neither replaced nor
    // rewritten since the first look. An atomic replacement brings another inode, even within the
    // same clock tick.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev &&
        now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec) {
      (void)fsutil::write_atomic(cache, text ? std::string_view(*text) : std::string_view());
    }
  }
  // Returned even when it was not cached, as it belongs to the bytes that were read.
  return text;
}

void classify_documents(std::string_view entity_id) {
  const DocIngestMap counts = load_doc_ingest(entity_id);
  auto docs = documents_dir(entity_id);
  if (!docs) return;
  const DocStatusFile status = load_doc_status(*docs);
  auto listed = list_client_documents(entity_id);
  if (!listed) return;
  DocNameMap reasons;
  for (const types::ClientDocument& doc : *listed) {
    // A count or a skip reason settles a document. A failure code does not: its text is looked at
    // again.
    if (counts.contains(doc.name) || status.skipped.contains(doc.name)) continue;
    // This also fills the cache of a document that had none, so a later reader need not extract
    // again.
    if (document_text(entity_id, doc.name)) continue;
    const std::optional<std::string> bytes = document_bytes(entity_id, doc.name);
    // A document whose bytes cannot be read is recorded as having nothing to read, the same as one
    // for which no reason is found.
    const SkipReason reason =
        bytes ? skip_reason_for(doc.name, *bytes).value_or(SkipReason::NothingToRead) : SkipReason::NothingToRead;
    reasons.emplace(doc.name, skip_reason_text(reason));
  }
  // The reasons were gathered without the lock. note_doc_skips takes it and loads the status
  // afresh, so entries written meanwhile by others are kept.
  note_doc_skips(entity_id, reasons);
}

std::vector<std::string> uningested_documents(std::string_view entity_id) {
  const DocIngestMap counts = load_doc_ingest(entity_id);
  auto listed = list_client_documents(entity_id);
  std::vector<std::string> out;
  // A failed listing looks like an entity with nothing left to ingest.
  if (!listed) return out;
  for (const types::ClientDocument& doc : *listed) {
    // A count of 0 is still a count: a document that was ingested and gave no items is not offered
    // again. One with a failure code and no count is.
    if (counts.contains(doc.name)) continue;
    if (document_text(entity_id, doc.name)) out.push_back(doc.name);
  }
  return out;
}

std::expected<fs::path, AppError> client_doc_path(std::string_view entity_id, std::string_view name) {
  auto docs = checked_docs(entity_id, name);
  if (!docs) return failed(docs);
  fs::path path = *docs / std::string(name);
  struct stat st {};
  // lstat looks at the entry itself, so a link or a folder of that name answers the same 404 as a
  // missing document.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::client(404, fmt::format("Document {} not found", name)));
  }
  return path;
}

DocNameMap load_doc_meta(const fs::path& docs_dir) {
  return internal::load_side<DocNameMap>(docs_dir / kDocMetaFile, internal::parse_name_map);
}

// Takes no lock. A caller that changes the map must hold lock_doc_books from its load to this
// save.
std::expected<void, AppError> save_doc_meta(const fs::path& docs_dir, const DocNameMap& types) {
  return internal::replace_side_file(docs_dir, kDocMetaFile, internal::write_name_map(types),
                                     internal::check_name_map);
}

// Moves one document to the trash: hash, audit record, rename, then pruning. Answers true when it
// moved and false when there was no such document. The side files and the text cache are left to
// the caller.
std::expected<bool, AppError> trash_doc_in(const fs::path& root, std::string_view entity_id,
                                           std::string_view name, std::string_view origin,
                                           std::optional<std::string_view> actor) {
  if (auto ok = fsutil::safe_segment(entity_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_document_name(name); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path docs = memory::client_dir_in(root, entity_id) / kDocumentsDir;
  const fs::path path = docs / std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the path above is no folder, so the document cannot exist
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(AppError::from_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::io(IoKind::InvalidInput, fmt::format("{} is not a regular file", path.string())));
  }
  // Hashed before the move, because the audit record below carries the digest and is written
  // first.
  auto digest = memory_audit::sha256_file(path);
  if (!digest) return failed(digest);

  // The stamp leads the name, so that prune_doc_trash finds the oldest first by sorting names. The
  // eight random characters keep apart two deletions of the same name within one second.
  std::string prefix = timefmt::stamp_seconds_z(clock().now_utc()) + "--" + ids::uuid_v4().substr(0, 8) + "--";
  // The stamp and tag must fit beside a name of up to 255 bytes: the trash keeps what fits.
  std::string kept = text::from_utf8_lossy(name.substr(0, std::min(name.size(), kNameMax - prefix.size())));
  while (prefix.size() + kept.size() > kNameMax) kept.pop_back();  // a cut character became U+FFFD
  // The prefix is kept whole and the name gives way: beside a prefix of 32 bytes, up to 255 - 32 =
  // 223 bytes of the name remain.
  const std::string trash_name = prefix + kept;

  // Recorded before the file moves. A failure after this leaves a record of a document still in
  // place, while the other order could leave a moved document without a record.
  if (auto row = memory_audit::record_in(root, entity_id, kDocDeleteOp, origin, actor, name, *digest,
                                         ".trash/" + trash_name, std::nullopt);
      !row) {
    return std::unexpected(std::move(row.error()));
  }
  const fs::path trash = docs / kDocTrashDir;
  if (auto made = fsutil::create_dir_all(trash); !made) return std::unexpected(std::move(made.error()));
  // The trash lies inside the documents folder, so the move is a rename and no bytes are copied.
  if (auto moved = fsutil::rename_durable(path, trash / trash_name); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  // The document is in the trash by now, so an error from this step does not mean that it is still
  // in its place.
  if (auto pruned = prune_doc_trash(trash); !pruned) return std::unexpected(std::move(pruned.error()));
  return true;
}

void install_document_book_publisher() {
  change_intents::install_publisher(kDocumentBookIntent, std::make_shared<DocumentBookPublisher>());
}

std::expected<void, AppError> prune_doc_trash(const fs::path& trash_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(trash_dir, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  for (const fs::directory_entry& e : it) {
    // is_regular_file follows links, so the second test is needed to leave a link to a file out of
    // the count.
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
  }
  if (files.size() <= kDocTrashKeep) return {};
  std::sort(files.begin(), files.end());
  // With 5 files and a kDocTrashKeep of 3, i = 0 and i = 1 are removed and i = 2 ends the loop (2
  // + 3 < 5 is false), which keeps the three last in name order. The sum avoids an unsigned
  // subtraction.
  for (std::size_t i = 0; i + kDocTrashKeep < files.size(); ++i) {
    if (auto gone = fsutil::remove_file_durable(files[i]); !gone) return gone;
  }
  return {};
}

std::expected<Documents, AppError> delete_client_documents(std::string_view entity_id,
                                                           const std::vector<std::string>& names) {
  if (auto ok = fsutil::safe_segment(entity_id); !ok) return std::unexpected(std::move(ok.error()));
  auto docs = documents_dir(entity_id);
  if (!docs) return failed(docs);
  const std::string actor = memory_audit::local_actor();
  const fs::path root = fsutil::data_root();
  // Recorded before the first document moves: a failure or a crash part-way leaves the intent
  // to the next sync pass, which sends it once every document is gone.
  const std::shared_ptr<memory::BrainOps> ops = memory::brain_ops();
  const memory::BrainChange change{.kind = "doc_remove", .names = names};
  // Without names there is nothing to record: the result holds an empty Prepared, and the publish
  // step below is skipped by the same test.
  auto prepared = names.empty() ? std::expected<change_intents::Prepared, AppError>{}
                                : ops->prepare_change(entity_id, change);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  {
    // Held over the moves and the saves, so the maps loaded here are still current when they are
    // written back.
    const auto held = lock_doc_books(entity_id);
    DocNameMap type_map = load_doc_meta(*docs);
    DocIngestMap counts = load_doc_ingest_in(*docs);
    DocStatusFile status = load_doc_status(*docs);
    bool types_changed = false, counts_changed = false, status_changed = false;
    for (const std::string& name : names) {
      if (auto ok = check_document_name(name); !ok) return std::unexpected(std::move(ok.error()));
      // False, for a document that is already gone, is no error: its entries and cache are still
      // cleared, so a deletion can be repeated.
      auto moved = trash_doc_in(root, entity_id, name, memory_audit::kOriginLocal, actor);
      if (!moved) return failed(moved);
      // The right side of |= runs whatever the flag holds, so the entry is erased even when an
      // earlier name has already set it.
      types_changed |= type_map.erase(name) > 0;
      counts_changed |= counts.erase(name) > 0;
      status_changed |= status.skipped.erase(name) > 0;
      status_changed |= status.failed.erase(name) > 0;
      (void)remove_if_present(cache_path(*docs, name));
    }
    if (types_changed) {
      if (auto saved = save_doc_meta(*docs, type_map); !saved) return std::unexpected(std::move(saved.error()));
    }
    if (counts_changed) {
      if (auto saved = save_doc_ingest_in(*docs, counts); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
    }
    if (status_changed) save_doc_status(*docs, status);
  }
  // Comes after the block that holds the lock, under which BrainOps must not be called.
  if (!names.empty()) ops->publish_change(entity_id, change, std::move(*prepared));
  memory_audit::breadcrumb(
      fmt::format("doc-delete-local:{}:{}", entity_id, ids::uuid_v4()),
      fmt::format("brain documents deleted (local) for {}: {}", entity_id, fmt::join(names, ", ")));
  return list_client_documents(entity_id);
}

namespace {

// "name", then "stem (n).ext" or "name (n)" for n = 2, 3 ...
std::string download_candidate(std::string_view name, std::uint64_t n) {
  if (n < 2) return std::string(name);
  const std::size_t dot = name.rfind('.');
  // The number goes before the last ending: "a.tar.gz" becomes "a.tar (2).gz". A dot at the start
  // or the end begins no ending, so ".env" becomes ".env (2)" and "notes." becomes "notes. (2)".
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) {
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
  }
  return fmt::format("{} ({})", name, n);
}

// Copies `source` to the first free candidate name in `dir`, each tried with an exclusive
// create, so that a file appearing there meanwhile is never overwritten.
std::expected<std::string, AppError> copy_to_free_name(const fs::path& source, const fs::path& dir,
                                                       std::string_view name) {
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging if a FIFO has taken the
  // file's place since it was checked.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return std::unexpected(AppError::from_errno(errno));
  // Has no upper limit: a taken name leads to the next number, and any other outcome returns. `in`
  // is read in one round only, so it is still at its start when a create succeeds.
  for (std::uint64_t n = 1;; ++n) {
    const std::string candidate = download_candidate(name, n);
    const fs::path target = dir / candidate;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
      if (errno == EEXIST) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    char buffer[1 << 16];
    int error = 0;
    for (;;) {
      const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = errno;
        break;
      }
      if (got == 0) break;
      // write may take fewer bytes than it is given: after 40000 of 65536, the next round writes
      // the remaining 25536 from buffer + 40000.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          error = errno;
          break;
        }
        done += put;
      }
      if (error) break;
    }
    // fsync and close can report a failed write that write itself did not show. An earlier error
    // is kept, as it is the cause.
    if (!error && ::fsync(out.get()) != 0) error = errno;
    if (!error) error = out.close();
    // A partial copy is removed. The exclusive create made this file, so no earlier file of that
    // name is lost.
    if (error) {
      ::unlink(target.c_str());
      return std::unexpected(AppError::from_errno(error));
    }
    return candidate;
  }
}

bool executable_ending(std::string_view name) {
  const std::string lower = text::to_ascii_lowercase(name);
  for (std::string_view ending : {".command", ".sh", ".desktop", ".app"}) {
    if (lower.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::string>, AppError> download_client_documents(
    std::string_view entity_id, const std::vector<std::string>& names) {
  const std::optional<fs::path> downloads = user_dirs::downloads_dir();
  if (!downloads) return std::unexpected(AppError::config("Couldn't find your Downloads folder."));
  std::vector<std::string> out;
  for (const std::string& name : names) {
    auto source = client_doc_path(entity_id, name);
    // The first failure ends the call. Copies made before it stay in the Downloads folder, though
    // their names are not returned.
    if (!source) return failed(source);
    // A document named twice is copied twice, the second time under the next free name, such as
    // "plan (2).pdf".
    auto saved = copy_to_free_name(*source, *downloads, name);
    if (!saved) return failed(saved);
    out.push_back(std::move(*saved));
  }
  return out;
}

std::expected<void, AppError> open_client_document(std::string_view entity_id, std::string_view name,
                                                   shell::Opener* opener) {
  auto path = client_doc_path(entity_id, name);
  if (!path) return failed(path);
  struct stat st {};
  // client_doc_path has already looked at the file, but it answers only the path; the mode bits
  // are needed below.
  if (::lstat(path->c_str(), &st) != 0) return std::unexpected(cannot_open());
  // The desktop runs what it opens: a synced script or launcher would be executed.
  if (executable_ending(name) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    return std::unexpected(AppError::client(400, "Executable documents are not opened; download them instead."));
  }
  if (!opener) return std::unexpected(cannot_open());
  std::error_code ec;
  // When no absolute path can be formed, the path is handed over as it is.
  const fs::path absolute = fs::absolute(*path, ec);
  try {
    opener->open_url((ec ? *path : absolute).string());
  } catch (const AppError& e) {
    // The cause goes to the log, and the caller gets the plain message without it.
    log::logger(kLogTarget)->warn("opening document {} failed: {}", name, e.message());
    return std::unexpected(cannot_open());
  }
  return {};
}

// Starts `qlmanage -p`, the Quick Look preview of macOS, in a process of its own and returns
// without waiting for it to end.
std::expected<void, AppError> preview_client_document(std::string_view entity_id, std::string_view name) {
  auto path = client_doc_path(entity_id, name);
  if (!path) return failed(path);
  auto program = process::find_program("qlmanage");
  if (!program) {
    return std::unexpected(AppError::io(IoKind::NotFound, "cannot start qlmanage: " + program.error().message()));
  }
  posix_spawn_file_actions_t actions;
  // The attributes put the child into its own session, so it does not belong to this process's
  // terminal session.
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // The three standard streams are opened on /dev/null, so the child neither reads this process's
  // input nor writes into its output.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // argv needs pointers to writable characters, so the texts are kept in local strings that live
  // until posix_spawn has returned.
  std::string exe = program->string();
  std::string flag = "-p";
  std::string target = process::path_argument(*path);
  char* argv[] = {exe.data(), flag.data(), target.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number and need not set errno, so the message below is built
  // from `err`.
  const int err = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    return std::unexpected(AppError(app_error::Io{io_kind_from_errno(err), err,
                                                  "cannot start qlmanage: " + std::string(std::strerror(err))}));
  }
  // The preview lives as long as the user keeps it open; its waiter holds nothing but the pid.
  std::thread([pid] {
    // A child that ends without being waited for stays a zombie, so a detached thread collects it.
    // An interrupted wait is repeated; another error ends the loop.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Success means that the program was started, not that it could show the document.
  return {};
}

}  // namespace zorv::clients
