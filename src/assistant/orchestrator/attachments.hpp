#pragma once
// zorv::orchestrator attachments: how the files attached to user messages reach the model.
// Images become image parts (data URLs), a new message's videos become still frames (only for
// models that see images), documents, videos of older messages and audio become one-line
// reference notes; a new message sends at most 8 attachments and names the rest in its text.
// Orchestrator::convert_image_to_base64 is in orchestrator.hpp. Blocking (image reads); any
// thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::chat {
struct Message;
}

namespace zorv::orchestrator {

inline constexpr std::size_t kMaxNewAttachments = 8;
inline constexpr std::uint32_t kVideoFrames = 4;

// Each video reference replaced by its 4 frames (the poster and three more, video::frames_for_model
// of the admitted canonical path); the videos are admitted (inside the data folders, links
// resolved) before any frame is taken. `cancel` (the turn's) stops the programs that make them.
// A video for a model that cannot see images fails with Client 400 naming it; the first error
// ends the expansion.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> expand_video_attachments(
    std::span<const std::string> references, bool model_sees_images, const CancelToken& cancel);

// "[Attached {document|video|audio}: \"{name}\" (project asset; contents not sent to the
// model)]" for those kinds; nothing for images and unknown or missing extensions.
std::optional<std::string> attachment_reference_note(std::string_view reference);

// The parts message of the new user message (at most 8 attachments; an unreadable image fails).
[[nodiscard]] std::expected<nlohmann::json, AppError> new_message_with_attachments(
    std::string_view text, std::span<const std::string> references,
    const std::optional<std::string>& scope_id);
// The parts message of a history user message (unreadable images are left out).
nlohmann::json history_message_with_attachments(const chat::Message& message,
                                                const std::optional<std::string>& scope_id);

}  // namespace zorv::orchestrator
