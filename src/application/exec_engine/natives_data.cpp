/*
 * Builds the script globals `zorv` and `console` and converts arguments and results between script
 * values and JSON. The engine enters a function through call_native, whose body checks the
 * deadline, converts its arguments, copies what it needs out of the host context inside with_host,
 * and creates the script result after the borrow has ended. That order matters: converting a
 * script value can run script code that calls a host function again, and a nested borrow throws
 * std::logic_error, which call_native answers by ending the process. A host context must be
 * installed before a script calls these functions, since the deadline check itself reads it.
 */
#include "exec_engine/host_natives.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "exec_sandbox/host_context.hpp"
#include "exec_sandbox/host_data.hpp"
#include "json/json.hpp"
#include "tools/registry_search.hpp"

namespace zorv::exec_sandbox::host {

namespace {

using Native = bool (*)(JSContext*, const JS::CallArgs&);

// Runs a host function's body with the engine's calling convention. C++ exceptions stop here: the
// engine's frames cannot carry them.
template <Native F> bool call_native(JSContext* cx, unsigned argc, JS::Value* vp) {
  const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  try {
    return F(cx, args);
  } catch (const std::bad_alloc&) {
    // Gives the script engine's own out-of-memory failure instead of an Error built from e.what(),
    // which would need more allocations.
    JS_ReportOutOfMemory(cx);
    return false;
  } catch (const std::logic_error& e) {
    // A defect of the worker (no host context installed): end the process as a crash does.
    std::fprintf(stderr, "exec-sandbox worker: internal error: %s\n", e.what());
    // The logic_error handler has to stand before the one for std::exception, its base class;
    // otherwise a missing or doubly borrowed context would become an error that the script can
    // catch. Standard exceptions derived from logic_error, such as std::out_of_range, end here
    // too.
    std::abort();
  } catch (const std::exception& e) {
    return js_engine::throw_error(cx, e.what());
  }
}

// Makes the script string directly, with no JSON step. On failure `out` is left unchanged and
// false goes back to the engine.
bool string_value(JSContext* cx, std::string_view utf8, JS::MutableHandleValue out) {
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
  if (!s) return false;
  out.setString(s);
  return true;
}

// The error zorv.board() and zorv.node() throw without a snapshot.
bool throw_board_missing(JSContext* cx) {
  // The message is copied out first, so the borrow is over when the engine builds the error.
  const std::string message = with_host([](HostCtx& h) {
    return h.board_error ? *h.board_error : std::string(kBoardMissing);
  });
  return js_engine::throw_error(cx, message);
}

// The first element of `list` whose "id" is the text `id`.
const nlohmann::json* find_by_id(const nlohmann::json& list, std::string_view id) {
  // The result points into `list`, so callers turn it into text while they still borrow the
  // context. A numeric id 7 does not match the text "7", and of duplicate ids the first wins.
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
      return &item;
    }
  }
  return nullptr;
}

bool zorv_board(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  // The text is made once per run; each call parses it into new objects.
  std::optional<std::string> text = with_host([](HostCtx& h) -> std::optional<std::string> {
    if (!h.board) return std::nullopt;
    if (!h.board_text) h.board_text = json::dump_compact(*h.board);
    // Returns a copy, so parsing it below needs no borrow.
    return *h.board_text;
  });
  if (!text) return throw_board_missing(cx);
  return to_js_text(cx, *text, args.rval());
}

bool zorv_node(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  const std::optional<std::string> id = arg_string(cx, args, 0);
  // arg_string gives nullopt both for an unusable argument and for a failed conversion. Only the
  // second leaves an exception pending, and that one must reach the script unchanged.
  if (!id) return JS_IsExceptionPending(cx) ? false : js_engine::throw_error(cx, kNodeNeedsId);
  // Keeps apart the two reasons for an empty `found`: no snapshot, which throws, and an unknown
  // id, which gives the script null.
  bool has_board = false;
  std::optional<std::string> found = with_host([&](HostCtx& h) -> std::optional<std::string> {
    if (!h.board) return std::nullopt;
    has_board = true;
    const nlohmann::json* items = nullptr;
    if (h.board->is_object()) {
      auto it = h.board->find("items");
      // A snapshot that is no object or has no "items" leaves the pointer null, and the id then
      // counts as not found.
      if (it != h.board->end()) items = &*it;
    }
    const nlohmann::json* item = items ? find_by_id(*items, *id) : nullptr;
    if (!item) return std::nullopt;
    return json::dump_compact(*item);
  });
  if (!has_board) return throw_board_missing(cx);
  if (!found) {
    args.rval().setNull();
    return true;
  }
  return to_js_text(cx, *found, args.rval());
}

bool zorv_looks(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  // Carries the error text out of the borrow. When it is set, the null returned by the lambda is
  // only a placeholder and is never converted.
  std::optional<std::string> missing;
  nlohmann::json out = with_host([&](HostCtx& h) -> nlohmann::json {
    if (!h.looks) {
      missing = h.looks_error ? *h.looks_error : std::string(kLooksMissing);
      return nullptr;
    }
    nlohmann::json summaries = nlohmann::json::array();
    if (h.looks->is_array()) {
      for (const auto& look : *h.looks) summaries.push_back(look_summary(look));
    }
    nlohmann::json o = nlohmann::json::object();
    // The count has to be read before the summaries are moved into the result.
    o["count"] = summaries.size();
    o["fileId"] = h.project_id;
    o["looks"] = std::move(summaries);
    return o;
  });
  if (missing) return js_engine::throw_error(cx, *missing);
  return to_js(cx, out, args.rval());
}

bool zorv_look(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  const std::optional<std::string> id = arg_string(cx, args, 0);
  if (!id) return JS_IsExceptionPending(cx) ? false : js_engine::throw_error(cx, kLookNeedsId);
  std::optional<std::string> found = with_host([&](HostCtx& h) -> std::optional<std::string> {
    // Unlike zorv_looks, this does not throw when there are no looks: the script gets null, the
    // same as for an unknown id.
    const nlohmann::json* look = h.looks ? find_by_id(*h.looks, *id) : nullptr;
    if (!look) return std::nullopt;
    return json::dump_compact(*look);
  });
  if (!found) {
    args.rval().setNull();
    return true;
  }
  return to_js_text(cx, *found, args.rval());
}

bool zorv_planner(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  nlohmann::json out = with_host([](HostCtx& h) {
    nlohmann::json o = nlohmann::json::object();
    // Posts that are not an array count as 0 but are still handed over as they are.
    o["count"] = h.planner_posts.is_array() ? h.planner_posts.size() : 0;
    o["fileId"] = h.project_id;
    o["posts"] = h.planner_posts;
    return o;
  });
  return to_js(cx, out, args.rval());
}

bool zorv_registry_item(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  const std::optional<std::string> id = arg_string(cx, args, 0);
  if (!id) {
    return JS_IsExceptionPending(cx) ? false : js_engine::throw_error(cx, kRegistryItemNeedsId);
  }
  const std::optional<nlohmann::json> artifact = first_party_mcp::registry_artifact_by_id(*id);
  if (!artifact) {
    args.rval().setNull();
    return true;
  }
  return to_js(cx, *artifact, args.rval());
}

bool zorv_now(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  // The time is the one the job supplied, not a clock reading, so it stays the same through the
  // run; a job without one gives null.
  const std::optional<std::string> now = with_host([](HostCtx& h) { return h.now; });
  if (!now) {
    args.rval().setNull();
    return true;
  }
  return string_value(cx, *now, args.rval());
}

bool zorv_random(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  // Each call advances the state kept in the context. A new context starts from kRngSeed, so every
  // run draws the same sequence.
  args.rval().setDouble(with_host([](HostCtx& h) { return next_random(h.rng_state); }));
  return true;
}

// Shared body of the console functions; the level is a template argument because a JSNative is a
// plain function pointer and cannot carry it as data.
template <const char* Level> bool console_fn(JSContext* cx, const JS::CallArgs& args) {
  if (!check_deadline(cx)) return false;
  if (!push_log(cx, Level, args)) return false;
  args.rval().setUndefined();
  return true;
}

// Named arrays are needed here, as a string literal cannot be a template argument.
constexpr char kLog[] = "log";
constexpr char kInfo[] = "info";
constexpr char kWarn[] = "warn";
constexpr char kError[] = "error";

// One function of a script object. `length` is only what the script reads as the function's length
// property; calls with fewer or more arguments still arrive, so the natives check their arguments
// themselves.
struct Member {
  const char* name;
  JSNative fn;
  unsigned length;
};

// The names scripts call. Some natives repeat their name in error texts, such as "zorv.sortBy", so
// a rename has to change both places.
constexpr Member kZorvMembers[] = {
    {"board", &call_native<zorv_board>, 0},
    {"node", &call_native<zorv_node>, 1},
    {"looks", &call_native<zorv_looks>, 0},
    {"look", &call_native<zorv_look>, 1},
    {"planner", &call_native<zorv_planner>, 0},
    {"registryItem", &call_native<zorv_registry_item>, 1},
    {"now", &call_native<zorv_now>, 0},
    {"random", &call_native<zorv_random>, 0},
    {"sum", &call_native<zorv_sum>, 1},
    {"avg", &call_native<zorv_avg>, 1},
    {"groupBy", &call_native<zorv_group_by>, 2},
    {"sortBy", &call_native<zorv_sort_by>, 2},
    {"uniq", &call_native<zorv_uniq>, 1},
    {"clamp", &call_native<zorv_clamp>, 3},
};

constexpr Member kConsoleMembers[] = {
    {"log", &call_native<console_fn<kLog>>, 0},
    {"info", &call_native<console_fn<kInfo>>, 0},
    {"warn", &call_native<console_fn<kWarn>>, 0},
    {"error", &call_native<console_fn<kError>>, 0},
};

// Fills a new object and attaches it to the global last, so a failure part way leaves no
// half-filled object there. The first failure skips the remaining steps and its exception is
// cleared into `error`. `attrs` covers only the global's property: the functions get 0 and so stay
// replaceable by the script.
template <std::size_t N>
bool define_global(JSContext* cx, JS::HandleObject global, const char* name,
                   const Member (&members)[N], unsigned attrs, std::string& error) {
  // Rooted because defining functions allocates, and a garbage collection may then free or move an
  // object the engine does not know is in use.
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  bool ok = obj != nullptr;
  for (std::size_t i = 0; ok && i < N; ++i) {
    ok = JS_DefineFunction(cx, obj, members[i].name, members[i].fn, members[i].length,
                           0) != nullptr;
  }
  ok = ok && JS_DefineProperty(cx, global, name, obj, attrs);
  if (!ok) error = js_engine::take_exception_text(cx).value_or("the engine refused " +
                                                               std::string(name));
  return ok;
}

}  // namespace

// Throws an ordinary Error, which a script can catch; the deadline is fixed for the run, so the
// next host call throws again. It limits host calls only: a loop that makes none does not pass
// through here.
bool check_deadline(JSContext* cx) {
  const auto deadline = with_host([](HostCtx& h) { return h.deadline; });
  if (std::chrono::steady_clock::now() > deadline) return js_engine::throw_error(cx, kTimeoutMessage);
  return true;
}

// Takes only script strings, with no coercion: 7 gives nullopt, " a " gives "a", and a blank text
// counts as missing. If the conversion fails, nullopt comes with an exception pending, which
// callers must test for.
std::optional<std::string> arg_string(JSContext* cx, const JS::CallArgs& args, unsigned index) {
  if (index >= args.length() || !args[index].isString()) return std::nullopt;
  std::string text;
  if (!js_engine::to_utf8(cx, args[index].toString(), text)) return std::nullopt;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // The view points into `text`, which ends with this call, so the result has to be a copy.
  return std::string(trimmed);
}

// An empty `out` with a true return means the argument was missing, null or undefined. A value
// with no JSON form, such as a function, gives JSON null instead, so zorv.uniq reports "requires
// an array" for the first kind and "must be an array" for the second.
bool arg_json(JSContext* cx, const JS::CallArgs& args, std::optional<nlohmann::json>& out) {
  out.reset();
  if (args.length() == 0 || args[0].isNullOrUndefined()) return true;
  // stringify takes a mutable handle; the rooted copy keeps it away from the caller's argument
  // slot.
  JS::RootedValue v(cx, args[0]);
  std::optional<std::string> text;
  if (!js_engine::stringify(cx, &v, text)) {
    // A toJSON method of the script may have thrown, or the value may contain a cycle; the
    // original text is kept behind the common prefix.
    std::optional<std::string> why = js_engine::take_exception_text(cx);
    if (!why) return false;  // stopped
    return js_engine::throw_error(cx, std::string(kNotSerializable) + *why);
  }
  if (!text) {
    out = nlohmann::json(nullptr);
    return true;
  }
  auto parsed = json::parse_outside(*text);
  if (!parsed) {
    return js_engine::throw_error(cx, std::string(kNotSerializable) + parsed.error().message());
  }
  out = std::move(*parsed);
  return true;
}

// Parses the text into a new script value, so a script that changes its result does not change
// host data. A parse failure is thrown again with the kNotExposable prefix.
bool to_js_text(JSContext* cx, std::string_view compact, JS::MutableHandleValue out) {
  if (js_engine::parse_json(cx, compact, out)) return true;
  std::optional<std::string> why = js_engine::take_exception_text(cx);
  if (!why) return false;  // stopped
  return js_engine::throw_error(cx, std::string(kNotExposable) + *why);
}

bool to_js(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out) {
  return to_js_text(cx, json::dump_compact(value), out);
}

bool push_log(JSContext* cx, std::string_view level, const JS::CallArgs& args) {
  // Every conversion runs before the context is borrowed: a toString may call host functions.
  std::string joined;
  std::string part;
  for (unsigned i = 0; i < args.length(); ++i) {
    // A value that cannot be converted, such as a symbol, ends the call before anything is logged.
    // console.log("a", 1) gives "a 1", and a call without arguments logs an empty line.
    if (!js_engine::value_to_utf8(cx, args[i], part)) return false;
    if (i > 0) joined += ' ';
    joined += part;
  }
  std::string line = log_line(level, joined);
  with_host([&](HostCtx& h) { append_log(h.logs, std::move(line)); });
  return true;
}

bool define_zorv(JSContext* cx, JS::HandleObject global, std::string& error) {
  // Read-only and permanent: a script can neither assign to the global `zorv` nor delete it.
  return define_global(cx, global, "zorv", kZorvMembers, JSPROP_READONLY | JSPROP_PERMANENT,
                       error);
}

bool define_console(JSContext* cx, JS::HandleObject global, std::string& error) {
  // With no attributes set, a script may replace or delete `console`.
  return define_global(cx, global, "console", kConsoleMembers, 0, error);
}

}  // namespace zorv::exec_sandbox::host
