#pragma once
// zorv::attachments: the kind of an attached file by its extension (images, documents, videos,
// audio), and whether a file's bytes are what its name claims. Any thread.

#include <filesystem>
#include <string_view>

namespace zorv::attachments {

enum class AttachmentKind { Image, Document, Video, Audio, Unsupported };

// Compared lower-cased, without a leading dot. Unsupported for an unknown or empty extension.
AttachmentKind kind_for_ext(std::string_view ext);

// Whether the bytes of `file` are what `file_name` claims. A name whose extension is of the Image
// kind claims an image: its header must read (image_header::read_image_header_file), the same
// test the photo commands make of the bytes they take. Other names claim nothing checked here.
// Reads only the header part of the file; a file that cannot be read fails an image name.
bool content_matches_name(std::string_view file_name, const std::filesystem::path& file);

}  // namespace zorv::attachments
