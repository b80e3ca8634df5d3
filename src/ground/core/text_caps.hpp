#pragma once
// zorv::text_caps: how long a text from outside may be before anything stores it, one cap per
// kind of text, and the one refusal of each (AppError Client 400; the caller writes nothing).
// The command dispatcher bounds arguments by their names with these, and the stores apply the
// same caps where a text reaches them inside a record or from another path, so a text that one
// command takes is never refused by another that writes the same field. Pure; any thread.

#include <cstddef>
#include <string_view>

namespace zorv::text_caps {

// Ids become file and folder names, some with a suffix ("<org id>.media-uploads.jsonl"); board
// item ids are held to the same length, in bytes.
inline constexpr std::size_t kMaxIdBytes = 128;
// What a file system takes for one name, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// Names and titles shown and stored in the registry, in characters.
inline constexpr std::size_t kMaxNameChars = 1024;
// Texts a person writes: board notes and note items, comments, asset descriptions; in bytes.
inline constexpr std::size_t kWrittenTextBytes = 20000;
// An engine or model id, in bytes.
inline constexpr std::size_t kModelIdBytes = 1024;

// Client 400 "{argument} exceeds the {cap}-byte cap." when `text` has more than `cap` bytes.
void check_text_cap(std::string_view argument, std::string_view text, std::size_t cap);
// Client 400 "{argument} is too long: at most 128 bytes" beyond kMaxIdBytes.
void check_id(std::string_view argument, std::string_view id);
// True when check_id takes the id.
bool id_within_cap(std::string_view id);
// Client 400 "{argument} is too long: at most 255 bytes" beyond kMaxFileNameBytes.
void check_file_name(std::string_view argument, std::string_view name);
// Client 400 "{argument} is too long: at most 1024 characters" beyond kMaxNameChars characters.
void check_name(std::string_view argument, std::string_view name);

}  // namespace zorv::text_caps
