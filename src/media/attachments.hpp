#pragma once
// zorv::attachments: the kind of an attached file by its extension (images, documents, videos,
// audio). Pure; any thread.

#include <string_view>

namespace zorv::attachments {

enum class AttachmentKind { Image, Document, Video, Audio, Unsupported };

// Compared lower-cased, without a leading dot. Unsupported for an unknown or empty extension.
AttachmentKind kind_for_ext(std::string_view ext);

}  // namespace zorv::attachments
