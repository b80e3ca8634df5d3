/*
 * Turns attachment references into the content parts of user messages. A new message's list goes
 * through expand_video_attachments first, because the message builder turns a video still in the
 * list into a text note and counts each extracted frame against its cap. Both builders then ask
 * attachment_reference_note about each reference: a note becomes a text part, and no note means
 * the reference is read as an image. They differ on failure: one unreadable image fails a new
 * message, while history drops it and goes on.
 */
#include "orchestrator/attachments.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "chat/message.hpp"
#include "core/text.hpp"
#include "media/attachments.hpp"
#include "orchestrator/orchestrator.hpp"
#include "store/fsutil.hpp"
#include "video/video.hpp"
#include "workspace/image_read.hpp"

namespace zorv::orchestrator {

namespace {

using Json = nlohmann::json;

// The reference's final path component (decoded leniently), or the whole reference.
std::string attachment_display_name(std::string_view reference) {
  // A reference that ends in a slash, such as "folder/", has an empty filename, and then the whole
  // reference is shown.
  const std::string name = std::filesystem::path(std::string(reference)).filename().string();
  return text::from_utf8_lossy(name.empty() ? reference : std::string_view(name));
}

Json text_part(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }
Json image_part(std::string url) {
  // The doubled braces make an object with one key; single braces would make a two-element array.
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}};
}

}  // namespace

// Keeps the order of the references: frames take the place of their video and the rest pass
// through unchanged. An image followed by a video that yields four frames gives five entries.
std::expected<std::vector<std::string>, AppError> expand_video_attachments(
    std::span<const std::string> references, bool model_sees_images, const CancelToken& cancel) {
  std::vector<std::string> out;
  for (const std::string& reference : references) {
    if (!video::is_video_path(reference)) {
      out.push_back(reference);
      continue;
    }
    // Checked before the path is admitted or a program started, so this refusal costs no file
    // work.
    if (!model_sees_images) {
      // Cuts at either kind of slash, so the message names just the file for Windows-style paths
      // too.
      const auto cut = reference.find_last_of("/\\");
      const std::string name = cut == std::string::npos ? reference : reference.substr(cut + 1);
      return std::unexpected(AppError::client(
          400, "\"" + name +
                   "\" is a video, and the routed model can't see images: pick a vision-capable "
                   "model to chat about it."));
    }
    // The frame extraction runs a child process on this path: only a file inside the data
    // folders reaches it, and as the canonical path that was admitted.
    auto admitted = workspace::admit_media_path(reference);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    auto frames = video::frames_for_model(*admitted, kVideoFrames, cancel);
    if (!frames) return std::unexpected(std::move(frames.error()));
    for (const auto& frame : *frames) out.push_back(frame.string());
  }
  return out;
}

std::optional<std::string> attachment_reference_note(std::string_view reference) {
  const std::string file = std::filesystem::path(std::string(reference)).filename().string();
  // The last dot counts, so "a.b.pdf" has the extension "pdf". Without a dot there is no note, and
  // the builders go on to read the reference as an image.
  const auto dot = file.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  // A view into file, which has to outlive its use in the switch below.
  const std::string_view ext = std::string_view(file).substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  std::string_view word;
  switch (attachments::kind_for_ext(ext)) {
    case attachments::AttachmentKind::Document: word = "document"; break;
    case attachments::AttachmentKind::Video: word = "video"; break;
    case attachments::AttachmentKind::Audio: word = "audio"; break;
    default: return std::nullopt;
  }
  return "[Attached " + std::string(word) + ": \"" + attachment_display_name(reference) +
         "\" (project asset; contents not sent to the model)]";
}

// Returns a data URL as it is. Otherwise the reference is read directly, and if that fails, a
// reference that is not shaped like a path gets a second try as a name within the scope.
std::expected<std::string, AppError> Orchestrator::convert_image_to_base64(
    std::string_view reference, const std::optional<std::string>& scope_id) {
  if (reference.starts_with("data:")) return std::string(reference);
  auto first = workspace::read_image_base64_for_ai(reference);
  if (first) return first;
  if (!scope_id || fsutil::is_path_shaped(reference)) return first;
  const auto resolved = workspace::resolve_chat_image_ref(*scope_id, reference);
  // Resolving changed nothing, so a second read would repeat the first; the first error is
  // returned.
  if (resolved.native() == reference) return first;
  return workspace::read_image_base64_for_ai(resolved.native());
}

std::expected<nlohmann::json, AppError> new_message_with_attachments(
    std::string_view text, std::span<const std::string> references,
    const std::optional<std::string>& scope_id) {
  std::string body(text);
  const std::size_t n = references.size();
  // With 10 references the loop names those at index 8 and 9, and the text says "2 of the 10".
  if (n > kMaxNewAttachments) {
    std::string names;
    for (std::size_t i = kMaxNewAttachments; i < n; ++i) {
      if (!names.empty()) names += ", ";
      // An inline image has its whole content in the reference, so a fixed label stands in for it
      // in the text.
      names += references[i].starts_with("data:") ? std::string("(inline image)")
                                                  : attachment_display_name(references[i]);
    }
    body += "\n\n[" + std::to_string(n - kMaxNewAttachments) + " of the " + std::to_string(n) +
            " attached images were not sent (limit 8): " + names + "]";
  }
  // Json::array keeps the content a list even when the text is its sole part. The text comes
  // first, so the notice about unsent files has to be in body by now.
  Json parts = Json::array({text_part(std::move(body))});
  // The cap counts references, including those that become notes.
  for (std::size_t i = 0; i < n && i < kMaxNewAttachments; ++i) {
    if (auto note = attachment_reference_note(references[i])) {
      parts.push_back(text_part(std::move(*note)));
      continue;
    }
    auto url = Orchestrator::convert_image_to_base64(references[i], scope_id);
    if (!url) return std::unexpected(std::move(url.error()));
    parts.push_back(image_part(std::move(*url)));
  }
  return Json{{"role", "user"}, {"content", std::move(parts)}};
}

// No cap applies here; each stored reference is tried. The images list may also hold documents,
// video or audio, which is why the note is asked for first.
nlohmann::json history_message_with_attachments(const chat::Message& message,
                                                const std::optional<std::string>& scope_id) {
  Json parts = Json::array({text_part(message.content)});
  for (const std::string& reference : message.images) {
    if (auto note = attachment_reference_note(reference)) {
      parts.push_back(text_part(std::move(*note)));
      continue;
    }
    if (auto url = Orchestrator::convert_image_to_base64(reference, scope_id))
      parts.push_back(image_part(std::move(*url)));
  }
  return Json{{"role", "user"}, {"content", std::move(parts)}};
}

}  // namespace zorv::orchestrator
