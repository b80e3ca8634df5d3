/*
 * Holds the process-wide chat undo store and writes the registration answer as JSON. The base
 * Store refuses its operations through undo_not_available, so a working store must be installed
 * with set_store first. The mutex covers reading and swapping the slot, not the calls made on a
 * store; a replaced store lives on until its last shared_ptr goes.
 */
#include "undo/chat_undo.hpp"

#include <fmt/format.h>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zorv::undo::chat_undo {

namespace {

// noreturn lets the value-returning methods below end without a return statement.
[[noreturn]] void undo_not_available(std::string_view operation) {
  throw AppError::config(fmt::format("chat_undo::{} is not available yet", operation));
}

std::mutex& undo_slot_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the slot itself, so callers hold undo_slot_mutex while they use it.
std::shared_ptr<Store>& undo_slot() {
  static std::shared_ptr<Store> slot = std::make_shared<Store>();
  return slot;
}

}  // namespace

std::vector<ChatUndoEntry> Store::list_for_org(const std::optional<std::string>&) {
  undo_not_available("list_for_org");
}

ChatUndoRegistration Store::register_entry(const ChatUndoEntry&) {
  undo_not_available("register");
}

std::optional<ChatUndoEntry> Store::transition_for_org(const std::string&, const std::string&,
                                                       const std::optional<std::string>&,
                                                       ChatUndoStep) {
  undo_not_available("transition_for_org");
}

std::optional<ChatUndoEntry> Store::consume_for_org(const std::string&, const std::string&,
                                                    const std::optional<std::string>&) {
  undo_not_available("consume_for_org");
}

bool Store::target_gone(const std::string&, const std::string&, const nlohmann::json&) {
  undo_not_available("target_gone");
}

bool Store::restore_board_status_cas(const std::string&, const nlohmann::json&) {
  undo_not_available("restore_board_status_cas");
}

std::shared_ptr<Store> store() {
  std::lock_guard lock(undo_slot_mutex());
  return undo_slot();
}

std::shared_ptr<Store> set_store(std::shared_ptr<Store> next) {
  std::lock_guard lock(undo_slot_mutex());
  // Replacing null here keeps the slot filled, so callers of store() need no null check.
  if (!next) next = std::make_shared<Store>();
  return std::exchange(undo_slot(), std::move(next));
}

}  // namespace zorv::undo::chat_undo

namespace zorv::json {

void Describe<undo::chat_undo::ChatUndoRegistration>::write_json(
    Writer& w, const undo::chat_undo::ChatUndoRegistration& v) {
  w.begin_object();
  w.key("kind");
  // A consumed entry is written without a phase, which has meaning for Registered alone.
  if (v.kind == undo::chat_undo::ChatUndoRegistration::Kind::AlreadyConsumed) {
    w.write_string("alreadyConsumed");
  } else {
    w.write_string("registered");
    w.key("phase");
    ::zorv::json::write(w, v.phase);
  }
  w.end_object();
}

}  // namespace zorv::json
