/*
 * Parses one JSON argument into a chat post, rejecting the call when parsing fails.
 */
#include "app/chat_post_arg.hpp"

namespace zorv::app {

chat::ChatPost read_post_arg(const Args& args, std::size_t i) {
  auto post = chat::read_post(args.json(i));
  if (!post) args.reject(i, post.error().message());
  return std::move(*post);
}

}  // namespace zorv::app
