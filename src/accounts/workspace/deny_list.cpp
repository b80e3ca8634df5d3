/*
 * Matches a path's text against fixed name rules and words the refusals. deny_reason tries
 * component_rule on the names from the root downwards and only then looks at the extension of the
 * last name, so a match on a parent folder is the reason reported.
 */
#include "workspace/deny_list.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::workspace {

namespace fs = std::filesystem;

namespace {

// The name components of a path: the root, empty elements, "." and ".." are not names.
bool is_name(const fs::path& element) {
  const std::string& s = element.native();
  return !s.empty() && s != "." && s != ".." && s != "/";
}

// The rules differ in how much must match: ".ssh" only as the whole name, "keychain" anywhere in
// it, "id_rsa" as a prefix. So ".env.local" is matched and ".environment" is not.
std::optional<std::string> component_rule(std::string_view raw) {
  const std::string name = text::to_ascii_lowercase(raw);
  if (name == ".ssh" || name == ".aws" || name == ".gnupg") return "credential directory";
  if (name.find("keychain") != std::string::npos) return "OS keychain";
  if (name == ".env" || name.starts_with(".env.")) return "environment file (may hold secrets)";
  if (name.starts_with("id_rsa")) return "SSH private key";
  return std::nullopt;
}


}  // namespace

std::optional<std::string> deny_reason(const fs::path& path) {
  for (const auto& element : path) {
    if (!is_name(element) || !text::is_valid_utf8(element.native())) continue;
    if (auto reason = component_rule(element.native())) return reason;
  }
  const auto name = fsutil::last_name(path);
  if (!name) return std::nullopt;
  // Only the text after the last dot counts, so "a.pem.txt" yields "txt" and is not matched here.
  const auto dot = name->rfind('.');
  // A dot at position 0 begins a hidden name and not an extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(*name).substr(dot + 1);
  if (text::is_valid_utf8(extension) && text::to_ascii_lowercase(extension) == "pem")
    return "certificate/key file";
  return std::nullopt;
}

std::string deny_listed_text(std::string_view shown, std::string_view reason) {
  return fmt::format("\"{}\" is on Zorv's deny list ({}) \u2014 the deny list beats every granted folder",
                     shown, reason);
}

std::string resolves_deny_listed_text(std::string_view shown, std::string_view reason) {
  return fmt::format("\"{}\" resolves to a deny-listed path ({})", shown, reason);
}

}  // namespace zorv::workspace
