/*
 * Recognizes the "/task" command at the start of a chat message.
 */
#include "tasks/task_request.hpp"

#include <cstddef>

#include "core/text.hpp"

namespace zorv::tasks {

bool is_task_request(std::string_view message) {
  std::string_view rest = text::trim_start(message);
  // The size test comes first, so a shorter message is refused before the comparison.
  if (rest.size() < 5 || text::to_ascii_lowercase(rest.substr(0, 5)) != "/task") return false;
  rest.remove_prefix(5);
  if (rest.empty()) return true;
  std::size_t pos = 0;
  // Decoding a whole code point lets multi-byte Unicode spaces end the command too.
  return text::is_white_space(text::next_code_point(rest, pos));
}

}  // namespace zorv::tasks
