#pragma once
// Posting one message into a chat thread: the only way a new or changed message reaches sync.
// A post resolves its context, attaches image files (and starts their uploads), takes the next
// revision of its id under the chat store lock, journals the upsert, merges the message into the
// transcript and the thread row, then flushes the journal to the organisation's outbox. Also the
// conversion of a sync record into the stored message object.
//
// The posting functions take and release the chat store lock themselves; the caller must not
// hold it. Failures are AppError, thrown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "chat/thread_records.hpp"

namespace zorv::chat_sync {

// The duplicate check a post asks for. Off: a repeated id stores the next revision. CheckOnly
// and False: a message already stored under the id is returned unchanged. True: as False,
// unless the stored version lacks delivery evidence, which the new version then replaces.
enum class DeliveryEvidence : std::uint8_t { Off, CheckOnly, False, True };

// True for the id of a detached Look terminal message ("-look-" inside, "-terminal" at the end).
bool is_detached_terminal_id(std::string_view id);
// True for a text that reports saved outputs of a paid Look render.
bool text_has_delivery_evidence(std::string_view text);
// True when the stored message's content is a text with delivery evidence.
bool stored_detached_terminal_has_delivery_evidence(const nlohmann::json& stored);

// The front end's and the scheduler's post: "home" posts under the active organisation; the
// evidence follows from the id and text of a detached Look terminal message.
nlohmann::json post_message(const chat::ChatPost& post);
// Posts under `org_id` (the context must belong to it) or, without one, under the context's
// owner. Answers the stored message as posted, or as found by the duplicate check.
nlohmann::json post_message_inner(const chat::ChatPost& post,
                                  const std::optional<std::string>& org_id,
                                  DeliveryEvidence evidence);
// A design session's team activity receipt: an assistant post with a valid summary of at least
// one attempted call (else Config "Invalid team activity receipt"). None when the thread or the
// message id is deleted; else the stored message with "thread_id" added.
std::optional<nlohmann::json> post_team_activity_for_org(const chat::ChatPost& post,
                                                         std::string_view org_id);

// The stored message object of a sync record (keys in ascending byte order). Never fails.
nlohmann::json wire_to_stored(const chat::ChatMessageWire& wire);

}  // namespace zorv::chat_sync
