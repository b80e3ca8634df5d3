#pragma once
// A dispatcher driven by hand for command tests: the loop, worker and blocking executors keep
// their jobs until call() runs them, so each call is answered before it returns.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "platform/call.hpp"
#include "platform/runtime.hpp"

namespace zorv::test {

class ManualExecutor : public runtime::Executor {
 public:
  bool post(runtime::Job job) override {
    jobs_.push_back(std::move(job));
    return true;
  }
  std::size_t pending() const { return jobs_.size(); }
  // Runs what is queued, including jobs those jobs post; true when anything ran.
  bool run_all() {
    bool ran = false;
    while (!jobs_.empty()) {
      auto jobs = std::move(jobs_);
      jobs_.clear();
      for (auto& j : jobs) j();
      ran = true;
    }
    return ran;
  }

 private:
  std::vector<runtime::Job> jobs_;
};

struct ManualExecutors {
  ManualExecutor loop, workers, blocking;
  app::Executors executors() { return {loop, workers, blocking}; }
  std::size_t pending() const { return loop.pending() + workers.pending() + blocking.pending(); }
  void run_all() {
    // Every executor runs each round (no short circuit): a job on one may post to another.
    for (;;) {
      const bool ran_loop = loop.run_all();
      const bool ran_workers = workers.run_all();
      const bool ran_blocking = blocking.run_all();
      if (!ran_loop && !ran_workers && !ran_blocking) break;
    }
  }
};

struct CommandAnswer {
  bool ok = false;
  nlohmann::json value;  // the answer parsed back
  std::string text;      // the answer's compact JSON text
};

class CommandHarness {
 public:
  explicit CommandHarness(app::Context context = {})
      : dispatcher_(std::move(context), executors_.executors()) {}

  app::Dispatcher& dispatcher() { return dispatcher_; }

  CommandAnswer call(const std::string& name, nlohmann::json args) {
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    dispatcher_.invoke(shell::Call(name, std::move(args), responder(name, answer)));
    return answered(name, answer);
  }

  // The call with the dialog answers a client scripted for it, in order.
  CommandAnswer call_with_dialogs(const std::string& name, nlohmann::json args,
                                  std::vector<shell::DialogAnswer> dialogs) {
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    dispatcher_.invoke(shell::Call(name, std::move(args), responder(name, answer),
                                   std::make_shared<shell::DialogScript>(std::move(dialogs))));
    return answered(name, answer);
  }

  // The call as a client sends it: `args_text` is the arguments object as the client wrote it,
  // so that a handler sees the keys in the client's order where it asks for them.
  CommandAnswer call_text(const std::string& name, const std::string& args_text) {
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    dispatcher_.invoke(shell::Call(name, nlohmann::json::parse(args_text),
                                   shell::SentText{args_text, shell::SentText::Form::Arguments},
                                   responder(name, answer)));
    return answered(name, answer);
  }

  // The call as the command channel hands it over: the arguments stay text, each read into a
  // value when the command asks for it, and records that a handler reads itself may be read
  // straight from the text.
  CommandAnswer call_sent(const std::string& name, const std::string& args_text) {
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    auto args = shell::arg_texts_in(args_text, args_text, /*checked=*/false);
    EXPECT_TRUE(args) << "not an object: " << args_text;
    dispatcher_.invoke(shell::Call(name, shell::SentText{args_text, shell::SentText::Form::Arguments},
                                   args.value_or(std::vector<shell::ArgText>{}),
                                   responder(name, answer)));
    return answered(name, answer);
  }

  // One tool call through mcp_call_tool_cmd, as the agent makes it: true and the tool's text
  // parsed, or false and its error message (the text itself when it is not an object with a
  // "message").
  std::pair<bool, nlohmann::json> call_tool(const std::string& server, const std::string& name,
                                            nlohmann::json arguments, std::uint64_t generation) {
    const CommandAnswer a = call("mcp_call_tool_cmd", {{"serverId", server},
                                                       {"name", name},
                                                       {"arguments", std::move(arguments)},
                                                       {"expectedAccountGeneration", generation}});
    EXPECT_TRUE(a.ok) << a.text;
    if (!a.ok) return {false, a.text};
    const std::string text = a.value["content"][0]["text"].get<std::string>();
    if (a.value.value("isError", false)) {
      const nlohmann::json error = nlohmann::json::parse(text, nullptr, false);
      return {false, error.is_object() && error.contains("message") ? error["message"] : nlohmann::json(text)};
    }
    return {true, nlohmann::json::parse(text)};
  }

 private:
  static shell::Responder responder(const std::string& name,
                                    const std::shared_ptr<std::optional<CommandAnswer>>& answer) {
    return shell::Responder(
        [answer](bool ok, std::string text) {
          *answer = CommandAnswer{ok, nlohmann::json::parse(text), std::move(text)};
        },
        name);
  }
  CommandAnswer answered(const std::string& name,
                         const std::shared_ptr<std::optional<CommandAnswer>>& answer) {
    executors_.run_all();
    EXPECT_TRUE(answer->has_value()) << name << " was not answered";
    return answer->value_or(CommandAnswer{});
  }

  ManualExecutors executors_;
  app::Dispatcher dispatcher_;
};

}  // namespace zorv::test
