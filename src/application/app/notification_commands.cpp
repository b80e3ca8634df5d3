/*
 * Connects the notification commands to the notification store and to the desktop's notifier. Each
 * store handler makes one call to the store and passes the result through a helper that either
 * unwraps it or throws its AppError, so the handlers need no error branches of their own. Listing
 * and adding answer with serialised JSON text; the others answer null once their call has
 * succeeded.
 */
#include "app/notification_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "json/json.hpp"
#include "notifications/notifications.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

namespace {

template <class T>
T stored_or_throw(std::expected<T, AppError> result) {
  if (!result) throw std::move(result.error());
  return std::move(*result);
}

// For store calls with no value to give back: success becomes a default-constructed JSON value,
// which is null.
Answer done_or_throw(std::expected<void, AppError> result) {
  if (!result) throw std::move(result.error());
  return nlohmann::ordered_json();
}

}  // namespace

void register_notification_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("list_notifications_cmd", [](const Args&) {
    return Answer::json_text(zorv::json::to_compact(stored_or_throw(notifications::list())));
  });
  // kind, title, body, workspaceId?, expectedAccountGeneration?, expectedUserId?
  dispatcher.register_handler("add_notification_cmd", [](const Args& args) {
    // A generation sent by the caller is passed on unchanged; without one, the generation current
    // when the handler runs stands in.
    const std::uint64_t generation = args.opt_unsigned_int(4).value_or(account_boundary::generation());
    return Answer::json_text(zorv::json::to_compact(stored_or_throw(notifications::add_for_account(
        args.text(0), args.text(1), args.text(2), args.opt_text(3), generation, args.opt_text(5)))));
  });
  dispatcher.register_handler("mark_notification_read_cmd",
                              [](const Args& args) { return done_or_throw(notifications::mark_read(args.text(0))); });
  dispatcher.register_handler("mark_all_notifications_read_cmd",
                              [](const Args&) { return done_or_throw(notifications::mark_all_read()); });
  dispatcher.register_handler("clear_notifications_cmd",
                              [](const Args&) { return done_or_throw(notifications::clear_all()); });
  // This process is never an application bundle: every system notification goes to notify-send,
  // and kind and targetId have no use there.
  dispatcher.register_handler("send_notification_cmd", [](const Args& args) {
    // A failure leaves by exception, so the null below is reached only when the call returned
    // normally.
    shell::notify_or_throw(shell::SystemNotification{.title = args.text(0), .body = args.text(1)});
    return nlohmann::ordered_json();
  });
}

}  // namespace zorv::app
