// The message reader that decides whether a turn's own message asks for local work: one table
// of messages in both modes (each verb and target, the negations, fences, quoted lines and
// spans, addresses, polite prefixes, clause separators).

#include "orchestrator/execution_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orchestrator/tool_rules.hpp"

namespace zorv::orchestrator {
namespace {

struct Case {
  std::string message;
  bool shell;   // local-shell mode
  bool coding;  // coding-agent mode
};

TEST(ExecutionRequest, MessagesInBothModes) {
  const Case cases[] = {
      // Requests to run, and texts that only quote, explain or refuse a run.
      {"Run the tests in the terminal", true, false},
      {"Please run `npm test`", true, false},
      {"Run npm test", false, false},
      {"Don't use the terminal, just edit the file", false, false},
      {"Don\u2019t use the terminal, just edit the file", false, false},
      {"```\nrun ls in the shell\n```", false, false},
      {"Explain this: run ls in the shell", false, false},
      {"> run the script in bash", false, false},
      {"The document says run it in the shell", false, false},
      {"@zorv, run the build script in the terminal", true, true},
      {"@designer run it in the terminal", false, false},
      {"Fix the repo's failing test", false, true},
      {"Implement this in the terminal", false, false},
      // Each machine target after a verb.
      {"open a shell", true, false},
      {"use the terminal", true, false},
      {"check it in powershell", true, false},
      {"fix it from the command line", true, false},
      {"run a local command", true, false},
      {"write a local script", true, true},
      {"list the files on my computer", true, false},
      {"find the logs on this computer", true, false},
      {"inspect the disk on my machine", true, false},
      {"debug the server on this machine", true, false},
      {"install it with bash", true, false},
      {"build it in cmd", true, false},
      {"help me with the terminal", true, false},
      {"help with the shell", true, false},
      {"create a file in the terminal", true, false},
      {"test it in the shell", true, false},
      {"execute it in the terminal", true, false},
      // Run objects count only after "run " or "execute ".
      {"run this command", true, false},
      {"execute the script", true, true},
      {"check the script", false, true},
      {"use this command", false, false},
      // Backticks inside a line are spans, not a fence: each opens a snippet.
      {"run ```\nls\n```", true, false},
      {"run this:\n```\nls\n```", true, false},
      // Coding targets and the coding-only verbs.
      {"refactor the code", false, true},
      {"implement the function", false, true},
      {"patch the repository", false, true},
      {"dispatch codex", false, true},
      {"ask claude code to do it", false, true},
      {"ask cursor agent", false, true},
      {"dispatch gemini cli", false, true},
      {"ask pi agent", false, true},
      {"write some python", false, true},
      {"fix the typescript", false, true},
      {"build the rust crate", false, true},
      {"test the coding task", false, true},
      {"refactor the shell", false, false},
      // Verbs need their space: a clause that is only a verb names no target.
      {"runs in the terminal", false, false},
      {"rerun in the terminal", false, false},
      // Tokens: punctuation inside a clause does not hide a target.
      {"run it (terminal)", true, false},
      {"run it in the terminal-app", true, false},
      {"run it in the terminals", false, false},
      // Negated tools, the 8 openers; substring matching catches "piano bash".
      {"no shell please, run it in the terminal", false, false},
      {"without terminal run it in bash", false, false},
      {"do not use bash, run it in the terminal", false, false},
      {"do not use the powershell; run it in the terminal", false, false},
      {"do not run local commands; run it in the terminal", false, false},
      {"do not run the commands on my computer; run it in the shell", false, false},
      {"never use coding agents; run it in the shell", false, false},
      {"never use the external agents; fix the repo", false, false},
      {"play the piano bash style then run it in the terminal", false, false},
      // Explaining with a colon; without the colon the clause is skipped alone.
      {"Please explain: run ls in the shell", false, false},
      {"what does this do: run it in the terminal", false, false},
      {"review this and run it in the terminal", true, false},
      {"summarize the file, then open the terminal", true, false},
      // Global negations.
      {"run it in the terminal without running anything", false, false},
      {"run it in the terminal without executing it", false, false},
      {"do not run any of it in the terminal", false, false},
      {"don't run any command; open the terminal", false, false},
      {"do not execute any code; open the terminal", false, false},
      {"open the terminal but don't execute any", false, false},
      {"open the shell, do not run the command", false, false},
      {"open the shell, don't run the command", false, false},
      {"open the shell and do not run commands", false, false},
      // Skipped clauses.
      {"never run it in the shell", false, false},
      {"don't run it in the shell", false, false},
      {"translate run it in the shell", false, false},
      {"use the terminal illustration", false, false},
      {"open the terminal painting", false, false},
      {"build the terminal mockup", false, false},
      {"the website says run it in the terminal", false, false},
      {"the page says: run it in the terminal", false, false},
      // Clause separators: each clause is read alone.
      {"edit the file and run it in the terminal", true, false},
      {"edit the file then run it in the terminal", true, false},
      {"edit the file but run it in the terminal", true, false},
      {"edit it. run it in the terminal", true, false},
      {"edit it, run it in the terminal", true, false},
      {"edit it! run it in the terminal", true, false},
      {"edit it? run it in the terminal", true, false},
      {"edit it; run it in the terminal", true, false},
      {"run it. in the terminal", false, false},
      // Polite prefixes, with and without a colon.
      {"please can you run it in the terminal", true, false},
      {"could you run it in the terminal?", true, false},
      {"would you please run it in the terminal", true, false},
      {"please could you run it in the terminal", true, false},
      {"could you can you run it in the terminal", false, false},  // "can you " comes before "could you "
      {"Please: run it in the terminal", false, false},
      {"please run this: `ls`", true, false},
      // Quoted spans and lines.
      {"\"run it in the terminal\"", false, false},
      {"\u201crun it in the terminal\u201d", false, false},
      {"'run it in the terminal'", false, false},
      {"it's fine, run it in the terminal", true, false},  // an apostrophe after a letter
      {"say '5', then run it in the terminal", true, false},
      {"\"run it in\nthe terminal\" ok", false, false},  // a span carried to the next line
      {"`run it in\nthe terminal` ok", false, false},
      {"say \"hi\" and run it in the terminal", true, false},
      {"  > run it in the terminal\nthanks", false, false},
      {"~~~\nrun it in the terminal\n~~~\nthanks", false, false},
      // The fence's token joins the first clause after it, which then begins with no verb.
      {"```\nx\n```\nrun it in the terminal", false, false},
      {"```\nx\n```\nthanks. run it in the terminal", true, false},
      {"run it in the terminal\r\nthanks", true, false},
      // Addresses.
      {"  @zorv run it in the terminal", true, false},
      {"@zorv,  ,run it in the terminal", true, false},
      {"@ZORV\trun it in the terminal", true, false},
      {"@zorv", false, false},
      {"@zorvbot run it in the terminal", false, false},
      {"@zorv @designer run it in the terminal", false, false},
      {"@zorv, @designer run it in the terminal", false, false},
      {"hey @designer, run it in the terminal", true, false},  // only a leading mention addresses
      // Empty and blank messages.
      {"", false, false},
      {"   \n\n", false, false},
      // Non-ASCII letters inside tokens.
      {"run it in the terminal\u00e9", false, false},
      {"run it in the \u00e9 terminal", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_authorizes_execution(c.message, false), c.shell) << "shell: " << c.message;
    EXPECT_EQ(request_authorizes_execution(c.message, true), c.coding) << "coding: " << c.message;
  }
}

TEST(ExecutionRequest, StripPolite) {
  EXPECT_EQ(strip_polite("  please can you could you would you please run it "), "run it");
  EXPECT_EQ(strip_polite("can you please run"), "run");
  EXPECT_EQ(strip_polite("would you can you run"), "can you run");
  EXPECT_EQ(strip_polite("please please run"), "run");
  EXPECT_EQ(strip_polite("pleaserun"), "pleaserun");
}

}  // namespace
}  // namespace zorv::orchestrator
