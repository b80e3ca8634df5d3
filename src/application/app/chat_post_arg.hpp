#pragma once
// The argument "post" of the chat posting commands, read as a ChatPost. A value that does not
// read ends the handler through Args::reject: "invalid args `post` for command `X`: <reason>".

#include <cstddef>

#include "app/dispatcher.hpp"
#include "chat/thread_records.hpp"

namespace zorv::app {

// Parameter `i` of the call must be the command's "post" parameter (type record:ChatPost).
chat::ChatPost read_post_arg(const Args& args, std::size_t i);

}  // namespace zorv::app
