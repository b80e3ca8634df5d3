// A stdio MCP server for the tests, its behaviour chosen by arguments (see usage below). It
// reads one JSON-RPC request per line and answers initialize, tools/list and tools/call; tools:
// "echo" (Echo: <message>), "env" (its environment, one "NAME=value" per line), "pid" (its
// process id, that of a grandchild when it started one, and the descriptors above 2 it found
// open at start) and "slow" (answered only once the
// next request has arrived, before that request's reply).
//
// Flags:
//   --banner             a banner, blank lines and a notification before every reply
//   --id=FORM            the id form of tools/* replies: number, string, plus, zero, fraction,
//                        minus, empty (the last three also send a reply with the right id after)
//   --crlf               lines end with CR LF
//   --no-final-lf=exit|close  the tools/call reply has no line feed; then exit, or close stdout
//   --line-bytes=N       the tools/call reply line is N bytes with its line feed
//   --non-utf8           a line with an invalid byte before the tools/call reply
//   --silent=initialize|call  never answers that method
//   --stderr-exit=TEXT   writes TEXT to standard error at start and exits
//   --stderr-flood=N     writes N bytes to standard error at start, then serves
//   --error=message|null|nomsg|both  the tools/call reply carries that error
//   --is-error=N         the tools/call result has "isError" true and a text of N characters
//   --grandchild         starts a process in its group that sleeps until killed
//   --handshake-error    the initialize reply carries "error": null
//   --deaf               stops reading its input after its first tools/list reply
//   --call-log=PATH      appends one line to PATH for every tools/call request it reads
//   --deep=list|call:N:arrays|objects|mixed
//                        the tools/list reply (a tool's inputSchema) or the tools/call reply
//                        (its structuredContent) nests N levels deep, counted over the whole line
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "deep_json.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;

std::map<std::string, std::string> flags;
std::string eol = "\n";
json inherited_fds = json::array();  // descriptors above 2 open at start
pid_t grandchild = -1;

bool has(const std::string& f) { return flags.count(f) != 0; }
std::string flag(const std::string& f) { return has(f) ? flags[f] : ""; }

void out(const std::string& s, bool line_end = true) {
  std::string all = s + (line_end ? eol : "");
  std::fwrite(all.data(), 1, all.size(), stdout);
  std::fflush(stdout);
}

void preamble() {
  if (!has("banner")) return;
  out("fake stdio server ready");
  out("");
  out("   ");
  out(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})");
}

json text_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

json tool_result(const json& params) {
  const std::string name = params.value("name", "");
  const json args = params.value("arguments", json::object());
  if (name == "echo") return text_result("Echo: " + args.value("message", std::string()));
  if (name == "env") {
    std::string all;
    for (char** e = environ; e && *e; ++e) all += std::string(*e) + "\n";
    return text_result(all);
  }
  if (name == "pid")
    return {{"pid", ::getpid()}, {"grandchild", grandchild}, {"inherited_fds", inherited_fds}};
  return text_result("unknown tool " + name);
}

void reply_call(const json& id, const json& params) {
  if (has("error")) {
    const auto kind = flag("error");
    json error = kind == "null"    ? json(nullptr)
                 : kind == "nomsg" ? json{{"code", -32000}}
                                   : json{{"code", -32000}, {"message", "tool exploded"}};
    json reply = {{"jsonrpc", "2.0"}, {"id", id}, {"error", error}};
    if (kind == "both") reply["result"] = text_result("also a result");
    out(reply.dump());
    return;
  }
  if (has("is-error")) {
    json result = text_result(std::string(std::stoul(flag("is-error")), 'e'));
    result["isError"] = true;
    out(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump());
    return;
  }
  if (has("non-utf8")) out("\xff\xfe not text");
  std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", tool_result(params)}}.dump();
  if (has("line-bytes")) {
    const std::size_t want = std::stoul(flag("line-bytes")) - eol.size();
    json padded = {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"pad", ""}}}};
    const std::size_t base = padded.dump().size();
    padded["result"]["pad"] = std::string(want - base, 'p');
    line = padded.dump();
  }
  if (has("no-final-lf")) {
    out(line, false);
    if (flag("no-final-lf") == "exit") std::_Exit(0);
    ::close(1);
    ::pause();
  }
  out(line);
}

// The id written for request id `id` in the form of --id.
std::optional<json> wrong_id(const std::string& form, std::uint64_t id) {
  const auto n = std::to_string(id);
  if (form == "fraction") return json(static_cast<double>(id));
  if (form == "minus") return json("-" + n);
  if (form == "empty") return json("");
  return std::nullopt;
}

json id_in_form(const std::string& form, std::uint64_t id) {
  const auto n = std::to_string(id);
  if (form == "string") return json(n);
  if (form == "plus") return json("+" + n);
  if (form == "zero") return json("0" + n);
  return json(id);
}

// The reply line of --deep for `method`, written as text: a value that deep is never built.
std::optional<std::string> deep_reply(const std::string& method, const json& id) {
  if (!has("deep")) return std::nullopt;
  const std::string spec = flag("deep");
  const auto first = spec.find(':');
  const auto second = spec.find(':', first + 1);
  const std::string which = spec.substr(0, first);
  const std::size_t depth = std::stoul(spec.substr(first + 1, second - first - 1));
  const std::string kind = spec.substr(second + 1);
  const auto nesting = kind == "arrays"    ? zorv::test::Nesting::Arrays
                       : kind == "objects" ? zorv::test::Nesting::Objects
                                           : zorv::test::Nesting::Mixed;
  const std::string head = R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)";
  if (which == "list" && method == "tools/list")  // reply, result, tools, the tool: 4 levels
    return head + R"({"tools":[{"name":"deep","inputSchema":)" +
           zorv::test::nested(nesting, depth - 4) + "}]}}";
  if (which == "call" && method == "tools/call")  // reply, result: 2 levels
    return head + R"({"content":[{"type":"text","text":"deep"}],"structuredContent":)" +
           zorv::test::nested(nesting, depth - 2) + "}}";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) inherited_fds.push_back(fd);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--")) continue;
    a = a.substr(2);
    const auto eq = a.find('=');
    if (eq == std::string::npos) flags[a] = "";
    else flags[a.substr(0, eq)] = a.substr(eq + 1);
  }
  if (has("crlf")) eol = "\r\n";
  if (has("stderr-exit")) {
    std::fputs(flag("stderr-exit").c_str(), stderr);
    std::fflush(stderr);
    return 3;
  }
  if (has("stderr-flood")) {
    const std::string block(4096, 'x');
    for (std::size_t left = std::stoul(flag("stderr-flood")); left > 0;) {
      const std::size_t n = std::min(left, block.size());
      std::fwrite(block.data(), 1, n, stderr);
      left -= n;
    }
    std::fflush(stderr);
  }
  if (has("grandchild")) {
    grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
  }
  std::optional<std::pair<json, json>> slow;  // id and params of a deferred "slow" call
  std::string line;
  while (std::getline(std::cin, line)) {
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.contains("id")) continue;
    const json id = request["id"];
    const std::string method = request.value("method", "");
    if (method == "tools/call" && has("call-log")) {
      std::ofstream log(flag("call-log"), std::ios::app);
      log << request["params"].value("name", "") << "\n";
    }
    if (method == "initialize") {
      if (flag("silent") == "initialize") continue;
      preamble();
      if (has("handshake-error")) {
        out(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", nullptr}}.dump());
        continue;
      }
      out(json{{"jsonrpc", "2.0"},
               {"id", id},
               {"result",
                {{"protocolVersion", "2025-06-18"},
                 {"capabilities", {{"tools", json::object()}}},
                 {"serverInfo", {{"name", "fake-stdio"}, {"version", "1"}}}}}}
              .dump());
      continue;
    }
    if (slow) {
      out(json{{"jsonrpc", "2.0"}, {"id", slow->first}, {"result", text_result("slow done")}}
              .dump());
      slow.reset();
    }
    if (method == "tools/call" && flag("silent") == "call") continue;
    if (method == "tools/call" && request["params"].value("name", "") == "slow") {
      slow.emplace(id, request["params"]);
      continue;
    }
    preamble();
    const std::string form = flag("id");
    const auto n = id.is_number_unsigned() ? id.get<std::uint64_t>() : 0;
    if (auto wrong = wrong_id(form, n))
      out(json{{"jsonrpc", "2.0"}, {"id", *wrong}, {"result", text_result("wrong id")}}.dump());
    const json reply_id = id_in_form(form, n);
    if (auto deep = deep_reply(method, reply_id)) {
      out(*deep);
    } else if (method == "tools/list") {
      json tools = json::array();
      for (const char* name : {"echo", "env", "pid", "slow"})
        tools.push_back({{"name", name},
                         {"description", std::string("the ") + name + " tool"},
                         {"inputSchema", {{"type", "object"}}}});
      out(json{{"jsonrpc", "2.0"}, {"id", reply_id}, {"result", {{"tools", tools}}}}.dump());
      if (has("deaf")) {
        for (;;) ::pause();
      }
    } else if (method == "tools/call") {
      reply_call(reply_id, request["params"]);
    } else {
      out(json{{"jsonrpc", "2.0"}, {"id", reply_id}, {"result", json::object()}}.dump());
    }
  }
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  return 0;
}
