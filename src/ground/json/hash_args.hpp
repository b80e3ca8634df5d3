#pragma once
// zorv::json::hash_args: the fingerprint of a JSON value, written in the record layer's canonical
// compact form and hashed. Pure; any thread.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zorv::json {

// The fingerprint of a JSON value, such as a tool call's arguments or a stored record: its
// canonical compact text (object members sorted by their UTF-8 keys, no
// white space, integers in plain decimal, doubles in their shortest round-trip digits: plain
// for 1e-5 <= |x| < 1e16 with ".0" on integral values, else "1e16" / "1.5e-7"; "-0.0"), hashed
// with SHA-256; the first 16 bytes as 32 lower-case hex digits. Never fails.
std::string hash_args(const nlohmann::json& value);

}  // namespace zorv::json
