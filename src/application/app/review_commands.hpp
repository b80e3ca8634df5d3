#pragma once
// Handlers of the review panel's commands over a project's comments (registry::comments) and
// user tags (registry::user_tags): listing, adding, editing and deleting comments, and loading,
// creating, renaming, deleting and assigning tags. Assign and the two batch commands hold the
// project-origin guard until their store call has returned. Call once at start-up, before the
// first command.

namespace zorv::app {

class Dispatcher;

void register_review_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
