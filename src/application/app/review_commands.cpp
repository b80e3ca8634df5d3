#include "app/review_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "registry/comments.hpp"
#include "registry/projects.hpp"
#include "registry/tags.hpp"

namespace zorv::app {

namespace {

namespace comments = registry::comments;
namespace user_tags = registry::user_tags;

// A comment write for an id that names no project would create "projects/<id>/" through the
// store's intent; refuse it first (the id's own form is checked by the folder look-up).
void require_project(const std::string& project_id) {
  (void)registry::project_dir_path(project_id);
  (void)registry::get_project(project_id);
}

Answer comment_answer(const comments::Comment& comment) {
  return Answer::json_text(comments::to_json_text(comment));
}

Answer tags_answer(const user_tags::TagData& data) {
  return Answer::json_text(user_tags::to_json_text(data));
}

}  // namespace

void register_review_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("comments_list_cmd", [](const Args& args) {
    std::string out = "[";
    for (const comments::Comment& c : comments::load(args.text(0)).comments) {
      if (out.size() > 1) out += ',';
      out += comments::to_json_text(c);
    }
    out += ']';
    return Answer::json_text(std::move(out));
  });

  dispatcher.register_handler("comments_add_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    require_project(project_id);
    std::optional<std::pair<float, float>> pin;
    const std::optional<double> pin_x = args.opt_f64(4);
    const std::optional<double> pin_y = args.opt_f64(5);
    if (pin_x && pin_y) pin.emplace(static_cast<float>(*pin_x), static_cast<float>(*pin_y));
    return comment_answer(comments::add(project_id, args.text(1), args.text(2), args.opt_f64(8),
                                        args.text(3), pin, args.opt_text(6), args.opt_text(7)));
  });

  dispatcher.register_handler("comments_update_cmd", [](const Args& args) {
    require_project(args.text(0));
    return comment_answer(
        comments::update(args.text(0), args.text(1), args.opt_text(2), args.opt_boolean(3)));
  });

  dispatcher.register_handler("comments_delete_cmd", [](const Args& args) {
    require_project(args.text(0));
    comments::delete_comment(args.text(0), args.text(1));
    return Answer(nullptr);
  });

  dispatcher.register_handler("user_tags_load_cmd", [](const Args& args) {
    return tags_answer(user_tags::load(args.text(0)));
  });

  dispatcher.register_handler("user_tags_create_cmd", [](const Args& args) {
    return tags_answer(user_tags::create(args.text(0), args.text(1), args.text(2), args.text(3)));
  });

  dispatcher.register_handler("user_tags_update_cmd", [](const Args& args) {
    return tags_answer(user_tags::update(args.text(0), args.text(1), args.text(2), args.text(3)));
  });

  dispatcher.register_handler("user_tags_delete_cmd", [](const Args& args) {
    return tags_answer(user_tags::delete_tag(args.text(0), args.text(1)));
  });

  dispatcher.register_handler("user_tags_assign_cmd", [](const Args& args) {
    const std::vector<std::string> filenames = args.texts(1);
    auto guard = origin_guard(args, 4);
    return tags_answer(user_tags::assign(args.text(0), filenames, args.text(2), args.boolean(3)));
  });

  dispatcher.register_handler("user_tags_unassign_batch_cmd", [](const Args& args) {
    const std::vector<std::string> tag_ids = args.texts(2);
    auto guard = origin_guard(args, 4);
    return Answer(user_tags::unassign_batch_if_revision(args.text(0), args.text(1), tag_ids,
                                                        args.unsigned_int(3)));
  });

  dispatcher.register_handler("user_tags_create_assign_batch_cmd", [](const Args& args) {
    const std::vector<std::string> names = args.texts(2);
    auto guard = origin_guard(args, 3);
    return Answer::json_text(
        user_tags::to_json_text(user_tags::create_and_assign_batch(args.text(0), args.text(1), names)));
  });
}

}  // namespace zorv::app
