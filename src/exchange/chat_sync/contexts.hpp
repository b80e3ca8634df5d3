#pragma once
// Chat contexts: the context ids ("home", a project id, "client:<id>", "talent:<id>") and their
// Scope, the context folder that holds a context's chat files, the organisation that owns a
// context, the paths of the thread index and of a transcript, and the chat store lock under
// which every change of chat files runs. Also resolve_entity_org.
//
// Failure: the resolution functions throw AppError (Io for names that are not safe segments,
// Client 404/410 for client and talent folders, Config for ownership mismatches).
// Threads: the resolution functions take no lock and may run anywhere. Lock order: the chat
// store lock first, then the field-stamp store lock (field_stamps::with_registry_io) inside it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "registry/brain_entities.hpp"
#include "sync/applied.hpp"

namespace zorv::chat_sync {

namespace fs = std::filesystem;

inline constexpr std::string_view kHomeContext = "home";
inline constexpr std::string_view kGeneralThread = "general";

// The kind of a chat context (it lives with the pull's Applied record, which carries it).
using Scope = sync::ChatScope;

// The scope word of a context id.
inline std::string_view scope_word_of(std::string_view context_id) {
  return Scope::of(context_id).word();
}

// The context folder: home/<active org> (or home), clients/<id> for clients and talent (created
// only for a listed entity), projects/<id> or the legacy <id> for a project (not created). A
// project id that names an entry of the data root itself is refused like an unsafe name.
fs::path context_dir(std::string_view context_id);
// The name checks context_dir applies to a context id, without reading or creating anything:
// the entity id of a client or talent context and a project id must be safe segments, and a
// project id must not name an entry of the data root. Io "Invalid name" otherwise.
void check_context_id(std::string_view context_id);
// context_dir when `scope` fits the context id, else Config "chat scope <word> does not match
// context id <id>".
fs::path context_dir_for(Scope scope, std::string_view context_id);
// The organisation that owns the context, or nothing (also when the registry cannot be read).
std::optional<std::string> resolve_context_org(std::string_view context_id);
// The context folder of a context that must belong to `org_id` (trimmed); "home" is the named
// organisation's home folder whatever organisation is active.
fs::path context_dir_for_org(std::string_view context_id, std::string_view org_id);

struct PulledContextDir {
  enum Kind : std::uint8_t { Ready, NotYet, OtherOrg, Invalid };
  Kind kind = NotYet;
  fs::path dir;  // Ready only
};
// Where a pulled change of `org_id` (compared exactly) applies, or why it does not yet.
PulledContextDir context_dir_for_pulled_org(Scope scope, std::string_view context_id,
                                            std::string_view org_id);

// chats/.threads.json in the folder.
fs::path threads_path(const fs::path& folder);
// chats/<thread id>.json; the id must be a safe segment that does not begin with "." (dot names
// are the store's own files).
fs::path thread_path(const fs::path& folder, std::string_view thread_id);
// The check thread_path applies to a thread id that names a file.
void check_thread_id(std::string_view thread_id);

// The chat store lock, held while the object lives: one process-wide mutex. Functions named
// *_unlocked take a reference to it as proof that the caller holds it. Taking it twice on one
// thread is a programming error (a deadlock): test builds throw std::logic_error instead.
class ChatStoreLock {
 public:
  ChatStoreLock();
  ~ChatStoreLock();
  ChatStoreLock(const ChatStoreLock&) = delete;
  ChatStoreLock& operator=(const ChatStoreLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The organisation of a client or talent (registry/brain_entities.hpp).
using registry::resolve_entity_org;

}  // namespace zorv::chat_sync
