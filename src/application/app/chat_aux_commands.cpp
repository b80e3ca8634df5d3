#include "app/chat_aux_commands.hpp"

#include <nlohmann/json.hpp>

#include "agent_gen/looks_pending.hpp"
#include "app/dispatcher.hpp"
#include "chat_sync/thread_ops.hpp"
#include "design/design_session_registry.hpp"
#include "migrate/split_thread_review.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::app {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Clears every thread of the project's chat inside a write at the current generation, so a
// sign-out or organisation switch cannot move the account's files underneath it.
OrderedJson delete_project_chats(std::string_view project_id) {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  chat_sync::clear_all_threads(project_id);
  return nullptr;
}

OrderedJson split_thread_review_answer() {
  OrderedJson out = OrderedJson::array();
  for (const auto& review : migrate::migrations::split_thread_review(fsutil::data_root())) {
    out.push_back(migrate::migrations::to_json(review));
  }
  return out;
}

}  // namespace

void register_chat_aux_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("delete_project_chats_cmd",
                              [](const Args& a) { return delete_project_chats(a.text(0)); });
  dispatcher.register_handler("chat_split_thread_review_cmd",
                              [](const Args&) { return split_thread_review_answer(); });
  dispatcher.register_handler("cancel_design_agents_cmd", [](const Args& a) {
    return OrderedJson(design::cancel_session(a.text(0)));
  });
  dispatcher.register_handler("cancel_batch_design_cmd", [](const Args& a) {
    return OrderedJson(design::cancel_batch(a.text(0)));
  });
  dispatcher.register_handler("agent_looks_generate_finish", [](const Args& a) {
    return OrderedJson(
        agent_gen::agent_looks_generate_finish(a.text(0), a.texts(1), a.opt_text(2), a.opt_text(3)));
  });
  // The QA hooks read their arguments (an absent or non-text one fails the call) and do nothing.
  dispatcher.register_handler("qa_report_cmd", [](const Args& a) {
    (void)a.text(0);
    (void)a.text(1);
    (void)a.text(2);
    return OrderedJson(nullptr);
  });
  dispatcher.register_handler("qa_poll_nav_cmd", [](const Args&) { return OrderedJson(nullptr); });
}

}  // namespace zorv::app
