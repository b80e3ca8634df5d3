/*
 * Talks to a running instance over its channel, one JSON message a line, and turns what comes back
 * into a result or an exit status. For a command, invoke_cli parses the words, may take the
 * arguments from standard input, and calls invoke, which reads lines until one answers. There,
 * standard output carries only the answer, the rejection or a requested text; events, hints and
 * errors go to standard error. That no instance runs is a value and not an exception, so the
 * caller can go on by itself. Forwarding a second start uses the same channel but ignores the
 * replies.
 */
#include "app/invoke.hpp"

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "json/member_text.hpp"
#include "platform/channel.hpp"

namespace zorv::app {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;  // keeps the keys of answers in the order they were sent

namespace {

// A connection carries a single call, so a constant is enough to tell its answer from other lines.
constexpr int kCallId = 1;

// An indent of -1 keeps the message on one line, as a line-based channel needs. With the replace
// handler, bytes that are not UTF-8, such as in a path, become U+FFFD instead of making dump
// throw.
std::string compact(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

InvokeResult invoke(const fs::path& data_root, const InvokeRequest& request, std::FILE* events) {
  // Parsed before connecting, so malformed arguments are reported the same way whether or not an
  // instance runs.
  auto parsed = zorv::json::parse_ordered_value(request.args_json);
  if (!parsed) throw AppError::json("the arguments are not JSON: " + parsed.error().message());
  ojson args = std::move(*parsed);
  ojson msg = {{"id", kCallId}, {"cmd", request.name}, {"args", std::move(args)}};
  // The key is left out when no dialog answer was given, which keeps "none given" apart from a
  // list of paths.
  if (request.dialog) msg["dialog"] = *request.dialog;

  auto client = channel::Client::connect(data_root);
  if (!client) return InvokeResult{InvokeResult::Status::NoInstance, {}};
  client->send_line(compact(msg));
  for (;;) {
    auto line = client->read_line();
    if (!line)
      throw AppError::io(IoKind::UnexpectedEof,
                         "the running instance closed the connection before answering");
    // The line is read as the texts of its members, checked but not built into values: the
    // answer's value is compact JSON as the instance wrote it and is handed on as it is, which is
    // what the same command prints in process. A board answer runs to tens of megabytes. A line
    // that does not read may have been the answer, so the call ends with it.
    auto members = zorv::json::member_texts(*line, zorv::json::Repeated::Refused);
    if (!members)
      throw AppError::json("the answer could not be read: " + members.error().message());
    // These views point into *line, so the line must not change until the answer is cut out of it.
    std::optional<std::string_view> id_text, ok, err;
    bool event = false;
    for (const zorv::json::MemberText& m : *members) {
      if (m.key == "event") event = true;
      else if (m.key == "id") id_text = m.text;
      else if (m.key == "ok") ok = m.text;
      else if (m.key == "err") err = m.text;
    }
    // Tested before the id, so a line with an "event" member is never taken for the answer,
    // whatever else it holds.
    if (event) {
      if (request.print_events && events) {
        std::fprintf(events, "%s\n", line->c_str());
        std::fflush(events);
      }
      continue;
    }
    // Lines with no id, an unreadable id or another call's id are passed over, and the wait goes
    // on.
    if (!id_text) continue;
    const auto id = zorv::json::parse_value(*id_text);
    if (!id) continue;
    // An answer with a null id is the channel refusing our own message.
    bool ours = id->is_null() || (id->is_number_integer() && id->get<long long>() == kCallId);
    if (!ours) continue;
    // Example: in {"id":1,"ok":true} the value starts at 13 and is 4 long. Erasing from 17 drops
    // the brace, then erasing the first 13 characters leaves true. The tail must go first, since
    // erasing the front would shift the offsets. Both numbers are taken before the line changes,
    // because the view is not valid afterwards.
    const auto answer = [&](InvokeResult::Status status, std::string_view value) {
      // The value is cut out of the line in place: no second buffer of its size.
      const std::size_t at = static_cast<std::size_t>(value.data() - line->data());
      const std::size_t size = value.size();
      line->erase(at + size);
      line->erase(0, at);
      return InvokeResult{status, std::move(*line)};
    };
    // A null id can only bring a rejection: "ok" counts with our own id alone, "err" with either.
    // A line of ours with neither member does not end the wait.
    if (ok && !id->is_null()) return answer(InvokeResult::Status::Answered, *ok);
    if (err) return answer(InvokeResult::Status::Rejected, *err);
  }
}

InvokeResult invoke(const fs::path& data_root, std::string_view name, std::string_view args_json,
                    bool print_events) {
  // No dialog answer is set here, and events go to the default stream, standard error.
  InvokeRequest r;
  r.name = std::string(name);
  r.args_json = std::string(args_json);
  r.print_events = print_events;
  return invoke(data_root, r);
}

std::string invoke_usage_text() {
  return "usage: zorv invoke [--events] [--dialog PATH]... NAME [JSON | -]\n"
         "       zorv invoke --list\n"
         "       zorv invoke --help\n"
         "\n"
         "Sends the command NAME with its arguments JSON (an object; {} when left out) to the\n"
         "instance serving the data root, or runs it in this process when none runs, and prints\n"
         "the answer as JSON on standard output. With - in place of JSON the arguments are read\n"
         "from standard input, for an object larger than a command line takes.\n"
         "\n"
         "  --events       print the events sent while the command runs on standard error, one\n"
         "                 JSON line each\n"
         "  --dialog PATH  answer the command's file dialog with PATH (give it again for more\n"
         "                 paths); without it a dialog is cancelled\n"
         "  --list         print every command with its argument keys and types, one a line\n"
         "  --help         print this text\n"
         "\n"
         "Exit status: 0 answered, 1 rejected (the reason as JSON on standard output), 2 a usage\n"
         "error. A tool call that failed is answered (status 0) with \"isError\":true.\n"
         "\n"
         "Finding commands: `zorv invoke --list` names every command with its arguments;\n"
         "`zorv invoke mcp_list_tools_cmd '{\"serverId\":\"zorv-media\",\"expectedAccountGeneration\":N}'`\n"
         "lists one tool server's tools with their JSON schemas (N from `zorv invoke\n"
         "account_generation_cmd`; the built-in servers are zorv-media, zorv-fs, zorv-canvas,\n"
         "zorv-design, zorv-cron and zorv-apps).\n";
}

void hint_when_no_command(std::string_view name) {
  // Plugin names are left out of the lookup, so a refused "plugin:" call never brings the hint.
  if (name.starts_with("plugin:") || find_command(name) != nullptr) return;
  std::fputs("zorv invoke: `zorv invoke --list` lists every command with its arguments, `zorv invoke --help` "
             "the options\n",
             stderr);
}

std::expected<InvokeRequest, std::string> parse_invoke_args(std::span<const std::string> words) {
  InvokeRequest r;
  std::vector<std::string> positional;
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
    r.help = true;
    return r;
  }
  if (words.size() == 1 && words[0] == "--list") {
    r.list = true;
    return r;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only before the command name: --help and --list alone were handled above, so here they stand
    // among other words. After the name, a word with two dashes other than --events and --dialog
    // is taken as positional.
    if ((w == "--help" || w == "--list") && positional.empty())
      return std::unexpected(w + " takes no other words");
    if (w == "--events") {
      r.print_events = true;
    } else if (w == "--dialog") {
      if (i + 1 >= words.size()) return std::unexpected("--dialog needs a path");
      if (!r.dialog) r.dialog.emplace();
      // Steps over the path as well, so a path that itself starts with dashes is not read as an
      // option.
      r.dialog->push_back(words[++i]);
    } else if (w.starts_with("--") && positional.empty()) {
      return std::unexpected("unknown option " + w);
    } else {
      positional.push_back(w);
    }
  }
  if (positional.empty() || positional.size() > 2)
    return std::unexpected(
        "usage: zorv invoke [--events] [--dialog PATH]... NAME [JSON | -] (zorv invoke --help)");
  r.name = positional[0];
  // Without a second word the request keeps its default arguments, the empty object.
  if (positional.size() == 2) r.args_json = positional[1];
  return r;
}

std::optional<int> invoke_cli(const fs::path& data_root, std::span<const std::string> words,
                              InvokeRequest& request) {
  auto parsed = parse_invoke_args(words);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 2;
  }
  request = std::move(*parsed);
  if (request.args_json == "-") {
    // The arguments from standard input: an object of any size, past what a command line holds.
    std::string text;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    // fread returns 0 both at the end of input and on an error; only ferror tells them apart, and
    // half-read arguments must not be sent.
    if (std::ferror(stdin)) {
      std::fprintf(stderr, "zorv invoke: reading the arguments from standard input failed\n");
      return 1;
    }
    // The text takes the place of "-", so a caller that runs the command itself after nullopt
    // finds the real arguments and need not read the input again.
    request.args_json = std::move(text);
  }
  if (request.help || request.list) {
    const std::string text = request.help ? invoke_usage_text() : command_list_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  InvokeResult result;
  try {
    result = invoke(data_root, request);
  } catch (const AppError& e) {
    std::fprintf(stderr, "zorv invoke: %s\n", e.what());
    return 1;
  }
  switch (result.status) {
    case InvokeResult::Status::NoInstance:
      // The only path without an exit status; nothing has been printed yet, and request is already
      // filled in.
      return std::nullopt;
    case InvokeResult::Status::Answered:
      std::fprintf(stdout, "%s\n", result.json.c_str());
      std::fflush(stdout);
      return 0;
    case InvokeResult::Status::Rejected:
      std::fprintf(stdout, "%s\n", result.json.c_str());
      std::fflush(stdout);
      // Goes to standard error, after the reason was flushed, so a script reading standard output
      // still gets JSON alone.
      hint_when_no_command(request.name);
      return 1;
  }
  // Each status returns above; this line gives the function a value on the path after the switch.
  return 1;
}

ForwardResult forward_to_running_instance(const fs::path& data_root,
                                          std::span<const std::string> argv,
                                          const std::string& cwd) {
  auto client = channel::Client::connect(data_root);
  if (!client) return ForwardResult::NoInstance;
  ojson msg = {{"forward", {{"argv", argv}, {"cwd", cwd}}}};
  client->send_line(compact(msg));
  // Ends only the sending direction; the loop below still reads until the instance closes its
  // side.
  client->shutdown_write();
  // The instance closes the connection once it has taken the message; whatever it says before
  // that (events, a refusal) does not change the outcome for this process.
  while (client->read_line()) {
  }
  return ForwardResult::Forwarded;
}

}  // namespace zorv::app
