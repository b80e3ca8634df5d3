#pragma once
// zorv::undo::chat_undo: the chat undo registry. The front end registers one row per undoable
// change it shows in a chat (ChatUndoEntry), moves it from ready to applying and applied while it
// carries out the undo, and consumes it: the row leaves "chat-undo.json" and its identity (row id,
// project id, organisation id, project created_at) goes to "chat-undo-consumed.json", so that the
// same row can never be registered, listed or begun again. Both files lie directly in the data
// root. The registry keeps at most kMaxRows rows over every organisation: room for a new one is
// made by consuming the oldest row that was never begun.
//
// ChatUndoEntry's JSON form: snake-case keys `row_id`, `project_id`, `org_id` (null when absent,
// always written), `project_created_at` (missing reads as ""), `action`, `payload` (any JSON),
// `undone`, `created_at`, `phase` (missing reads as "ready"); extra keys are ignored.
// ChatUndoRegistration is written as {"kind":"registered","phase":...} or
// {"kind":"alreadyConsumed"}.
//
// A row is visible to an organisation only while its project incarnation is the live project
// of that organisation (same id, organisation and created_at in the registry); the organisation
// operations never see or touch other rows, which wait in the file for a retirement or a purge.
//
// Failure: AppError Client (403 another organisation, 409 a wrong phase or other contents, 507
// full), the file store's errors unchanged. Threads: any; one process-wide lock serialises every
// operation from its first read to its last write. Callers hold the account write and, for the
// organisation operations, the registry ownership lock, in that order.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "types/free_json.hpp"

namespace zorv::registry {
class ChatUndoRows;
}

namespace zorv::undo::chat_undo {

enum class ChatUndoPhase { Ready, Applying, Applied };

struct ChatUndoEntry {
  std::string row_id;
  std::string project_id;
  std::optional<std::string> org_id;
  std::string project_created_at;
  std::string action;
  types::FreeJson payload;
  std::string undone;
  std::string created_at;
  ChatUndoPhase phase = ChatUndoPhase::Ready;
  bool operator==(const ChatUndoEntry&) const = default;
};

struct ChatUndoRegistration {
  enum class Kind { Registered, AlreadyConsumed };
  Kind kind = Kind::Registered;
  ChatUndoPhase phase = ChatUndoPhase::Ready;  // meaningful for Registered only
  bool operator==(const ChatUndoRegistration&) const = default;
};

// One row of the consumed ledger: the identity of a consumed entry.
struct ConsumedUndoRow {
  std::string row_id;
  std::string project_id;
  std::optional<std::string> org_id;
  std::string project_created_at;
  bool operator==(const ConsumedUndoRow&) const = default;
};

// The step of transition_for_org.
enum class ChatUndoStep { BeginApply, MarkApplied };

inline constexpr std::size_t kMaxRows = 50;
inline constexpr std::string_view kRegistryFile = "chat-undo.json";
inline constexpr std::string_view kConsumedFile = "chat-undo-consumed.json";

// The registry's operations. `register` itself is a keyword.
ChatUndoRegistration register_entry(const ChatUndoEntry& entry);
// The visible rows of the organisation, in registry order.
std::vector<ChatUndoEntry> list_for_org(const std::optional<std::string>& org_id);
// The row after the step, or none when no live row has that row id and project id.
std::optional<ChatUndoEntry> transition_for_org(const std::string& row_id,
                                                const std::string& project_id,
                                                const std::optional<std::string>& org_id,
                                                ChatUndoStep step);
// The removed row (it must be applied), or none as transition_for_org.
std::optional<ChatUndoEntry> consume_for_org(const std::string& row_id,
                                             const std::string& project_id,
                                             const std::optional<std::string>& org_id);
// Consumes every live row of the project incarnation, whatever organisation can see it; answers
// how many. Rows recorded before a failure stay consumed.
std::size_t consume_project_incarnation(std::string_view project_id,
                                        const std::optional<std::string>& org_id,
                                        std::string_view project_created_at);

// consume_project_incarnation as the project store's chat undo slot (registry::set_neighbours),
// through which a purge consumes the rows of the incarnation it purges.
std::shared_ptr<registry::ChatUndoRows> purge_rows();

// The operations the undo commands reach: by default the registry above and the target checks
// of undo_targets.hpp. Command tests install fakes. Throw AppError to refuse.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::vector<ChatUndoEntry> list_for_org(const std::optional<std::string>& org_id);
  virtual ChatUndoRegistration register_entry(const ChatUndoEntry& entry);
  virtual std::optional<ChatUndoEntry> transition_for_org(const std::string& row_id,
                                                          const std::string& project_id,
                                                          const std::optional<std::string>& org_id,
                                                          ChatUndoStep step);
  virtual std::optional<ChatUndoEntry> consume_for_org(const std::string& row_id,
                                                       const std::string& project_id,
                                                       const std::optional<std::string>& org_id);
  virtual bool target_gone(const std::string& project_id, const std::string& action,
                           const nlohmann::json& payload);
  virtual bool restore_board_status_cas(const std::string& project_id,
                                        const nlohmann::json& payload);
};

// The store in use (the real one until replaced).
std::shared_ptr<Store> store();
// Installs `next` (nullptr restores the real store); answers the previous one.
std::shared_ptr<Store> set_store(std::shared_ptr<Store> next);

}  // namespace zorv::undo::chat_undo

template <> struct zorv::json::Describe<zorv::undo::chat_undo::ChatUndoPhase> {
  using P = zorv::undo::chat_undo::ChatUndoPhase;
  static constexpr std::pair<P, std::string_view> variants[] = {
      {P::Ready, "ready"}, {P::Applying, "applying"}, {P::Applied, "applied"}};
};

template <> struct zorv::json::Describe<zorv::undo::chat_undo::ChatUndoEntry> {
  using E = zorv::undo::chat_undo::ChatUndoEntry;
  static constexpr std::string_view name = "ChatUndoEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("row_id", &E::row_id), field("project_id", &E::project_id),
      field("org_id", &E::org_id, Default()),
      field("project_created_at", &E::project_created_at, Default()),
      field("action", &E::action), field("payload", &E::payload), field("undone", &E::undone),
      field("created_at", &E::created_at),
      field("phase", &E::phase, Default(zorv::undo::chat_undo::ChatUndoPhase::Ready)));
};

template <> struct zorv::json::Describe<zorv::undo::chat_undo::ConsumedUndoRow> {
  using C = zorv::undo::chat_undo::ConsumedUndoRow;
  static constexpr std::string_view name = "ConsumedUndoRow";
  static constexpr auto fields = ::zorv::json::field_table(
      field("row_id", &C::row_id), field("project_id", &C::project_id),
      field("org_id", &C::org_id, Default()), field("project_created_at", &C::project_created_at));
};

template <> struct zorv::json::Describe<zorv::undo::chat_undo::ChatUndoRegistration> {
  static void write_json(Writer& w, const zorv::undo::chat_undo::ChatUndoRegistration& v);
};
