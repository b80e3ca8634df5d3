#pragma once
// The board edits a sandbox script returns as its "ops" array, applied in the application: each op
// checked against the seven-kind whitelist and its field rules (stage_op), the valid ones applied
// in order to the board as it is now, and the board saved once (apply_ops).
//
// Threads: any thread; the caller holds board::board_write_lock() for the whole of apply_ops, so
// no other board writer of this process interleaves. stage_op works on the caller's board alone.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::types {
struct Board;
}

namespace zorv::exec_sandbox {

struct OpsResult {
  std::vector<std::string> applied;     // one summary per applied op, in op order
  std::vector<nlohmann::json> rejected;  // {"index","nodeId","op","reason"}, in op order
};

// Checks one op record against `board` and, when it is valid, changes the board and answers the
// summary; otherwise answers the reason (the second alternative) and leaves the board as it was.
struct Refused {
  std::string reason;
};
std::variant<std::string, Refused> stage_op(const nlohmann::json& op, types::Board& board);

// One load of the project's board, every op in order, one save when at least one applied. Never
// throws: a load or save failure is the single rejection {"index": null, "reason": ...}.
// `before_save` runs between the ops and the save (tests write the board there).
OpsResult apply_ops(std::string_view project_id, const std::vector<nlohmann::json>& ops,
                    const std::function<void()>& before_save = {});

// A double as plain decimal text: no exponent, no trailing ".0" (60000, 9.5).
std::string plain_decimal(double v);

}  // namespace zorv::exec_sandbox
