#pragma once
// zorv::undo::chat_undo: the rows of the chat undo registry (ChatUndoEntry) with their phase and
// registration answer, and the registry's interface. The registry itself is not built yet:
// until a store is installed, every operation throws AppError Config
// "chat_undo::{operation} is not available yet".
//
// ChatUndoEntry's JSON form: snake-case keys `row_id`, `project_id`, `org_id` (null when absent,
// always written), `project_created_at` (missing reads as ""), `action`, `payload` (any JSON),
// `undone`, `created_at`, `phase` (missing reads as "ready"); extra keys are ignored.
// ChatUndoRegistration is written as {"kind":"registered","phase":...} or
// {"kind":"alreadyConsumed"}.
//
// Threads: store() and set_store() may run on any thread. Callers hold the account write and,
// for list, register and the phase steps, the registry ownership lock, in that order.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "types/free_json.hpp"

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

// The step of transition_for_org.
enum class ChatUndoStep { BeginApply, MarkApplied };

// The registry's operations; the default implementation answers every call with the
// not-available error. Throw AppError to refuse.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::vector<ChatUndoEntry> list_for_org(const std::optional<std::string>& org_id);
  // `register` itself is a keyword.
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

// The store in use (the not-available one until replaced).
std::shared_ptr<Store> store();
// Installs `next` (nullptr restores the not-available store); answers the previous one.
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

template <> struct zorv::json::Describe<zorv::undo::chat_undo::ChatUndoRegistration> {
  static void write_json(Writer& w, const zorv::undo::chat_undo::ChatUndoRegistration& v);
};
