/*
 * Binds the document commands of the command table to the functions of clients::documents. Each
 * handler reads its arguments by position, makes its client call or starts the ingest, and answers
 * with written record text or a JSON value, null where there is nothing to return. Failures travel
 * as thrown AppErrors, which the dispatcher turns into the call's rejection. The handlers capture
 * nothing, so what they share lies behind the functions they call.
 */
#include "app/document_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/document_ingest.hpp"
#include "app/record_answer.hpp"
#include "clients/documents.hpp"
#include "platform/shell.hpp"

namespace zorv::app {

namespace document_commands_detail {

// Moves the value out, or throws the error and so ends the handler: whatever follows this call in
// a handler runs only on success.
template <class T>
T value_or_throw(std::expected<T, AppError> value) {
  if (!value) throw std::move(value.error());
  return std::move(*value);
}

void ok_or_throw(std::expected<void, AppError> status) {
  if (!status) throw std::move(status.error());
}

// The view borrows the caller's string, so pass a named optional that outlives the use, not the
// temporary that opt_text() returns.
std::optional<std::string_view> opt_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace document_commands_detail

void register_document_commands(Dispatcher& dispatcher) {
  using namespace document_commands_detail;  // NOLINT(google-build-using-namespace)
  // A name missing from the command table throws std::invalid_argument here and leaves the later
  // handlers unregistered.
  dispatcher.register_handler("list_client_documents_cmd", [](const Args& args) {
    return record_answer(value_or_throw(::zorv::clients::list_client_documents(args.text(0))));
  });
  dispatcher.register_handler("add_client_document_cmd", [](const Args& args) {
    const std::string& entity_id = args.text(0);
    const std::vector<std::uint8_t> data = args.bytes(2);
    const std::optional<std::string> doc_type = args.opt_text(3);
    // Borrows `data`, which must stay alive through the add; the explicit size keeps zero bytes
    // inside the document from cutting it short.
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    auto listed = value_or_throw(::zorv::clients::add_client_document(entity_id, args.text(1), bytes, opt_view(doc_type)));
    spawn_document_ingest(app_handle_of(args), entity_id);
    return record_answer(listed);
  });
  dispatcher.register_handler("add_client_document_from_path_cmd", [](const Args& args) {
    const std::string& entity_id = args.text(0);
    const std::optional<std::string> doc_type = args.opt_text(2);
    auto listed = value_or_throw(::zorv::clients::add_client_document_from_path(entity_id, args.text(1), opt_view(doc_type)));
    // Reached only when the add succeeded, so a failed one starts no ingest.
    spawn_document_ingest(app_handle_of(args), entity_id);
    return record_answer(listed);
  });
  dispatcher.register_handler("delete_client_documents_cmd", [](const Args& args) {
    return record_answer(value_or_throw(::zorv::clients::delete_client_documents(args.text(0), args.texts(1))));
  });
  dispatcher.register_handler("download_client_documents_cmd", [](const Args& args) {
    return nlohmann::ordered_json(value_or_throw(::zorv::clients::download_client_documents(args.text(0), args.texts(1))));
  });
  dispatcher.register_handler("open_client_document_cmd", [](const Args& args) {
    const shell::AppHandle* app = app_handle_of(args);
    // The local shared_ptr holds the opener for the whole call; without an app handle a null
    // pointer is passed on.
    const std::shared_ptr<shell::Opener> opener = app ? app->opener() : nullptr;
    ok_or_throw(::zorv::clients::open_client_document(args.text(0), args.text(1), opener.get()));
    return nlohmann::ordered_json();
  });
  dispatcher.register_handler("preview_client_document_cmd", [](const Args& args) {
    ok_or_throw(::zorv::clients::preview_client_document(args.text(0), args.text(1)));
    return nlohmann::ordered_json();
  });
  dispatcher.register_handler("client_document_text_cmd", [](const Args& args) {
    // A missing result becomes "" instead of a rejection, so the caller cannot tell it from an
    // empty text.
    return nlohmann::ordered_json(::zorv::clients::document_text(args.text(0), args.text(1)).value_or(std::string()));
  });
  dispatcher.register_handler("digest_client_documents_cmd", [](const Args& args) {
    spawn_document_ingest(app_handle_of(args), args.text(0));
    // Null says only that the ingest was requested, not how it ended.
    return nlohmann::ordered_json();
  });
}

}  // namespace zorv::app
