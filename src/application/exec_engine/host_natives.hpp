#pragma once
// The host functions as engine natives and the helpers they share, for the worker and for the
// collection functions. Each native runs on the engine's thread, with the host context installed.
//
// Failure: a native that fails returns false with an `Error` pending in the script (or with
// nothing pending when the run was stopped); it never lets a C++ exception reach the engine.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "exec_engine/js_engine.hpp"

namespace zorv::exec_sandbox::host {

// Throws the time-out error into the script once the context's deadline has passed.
bool check_deadline(JSContext* cx);
// The argument at `index` as trimmed, non-empty text; nothing for anything else.
std::optional<std::string> arg_string(JSContext* cx, const JS::CallArgs& args, unsigned index);
// The first argument as JSON; nothing for no argument, null or undefined. False, with the
// "argument must be JSON-serializable" error thrown, when it has no JSON form.
bool arg_json(JSContext* cx, const JS::CallArgs& args, std::optional<nlohmann::json>& out);
// A fresh script value of host JSON (or of its compact text).
bool to_js(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out);
bool to_js_text(JSContext* cx, std::string_view compact, JS::MutableHandleValue out);
// Formats one console call's line and appends it to the context's log.
bool push_log(JSContext* cx, std::string_view level, const JS::CallArgs& args);

// The collection functions (host_collections.cpp), in the calling form of every host function.
bool zorv_sum(JSContext* cx, const JS::CallArgs& args);
bool zorv_avg(JSContext* cx, const JS::CallArgs& args);
bool zorv_group_by(JSContext* cx, const JS::CallArgs& args);
bool zorv_sort_by(JSContext* cx, const JS::CallArgs& args);
bool zorv_uniq(JSContext* cx, const JS::CallArgs& args);
bool zorv_clamp(JSContext* cx, const JS::CallArgs& args);

// Defines the global `zorv` (read-only, permanent, not enumerable) with its functions in their
// order, and `console` (writable, configurable, not enumerable). False with the reason.
bool define_zorv(JSContext* cx, JS::HandleObject global, std::string& error);
bool define_console(JSContext* cx, JS::HandleObject global, std::string& error);

}  // namespace zorv::exec_sandbox::host
