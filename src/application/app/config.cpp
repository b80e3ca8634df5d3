/*
 * Builds the configuration the shell starts from and answers two questions for the web view:
 * whether a local file may be loaded and what a request for a new window leads to. Update settings
 * come in from the caller, while the security policy and asset scope are composed here from
 * constants. Scope patterns stay as text with their path variables; asset_scope_allows expands
 * them against a PathVars at each check, so the same scope serves any user's folders.
 */
#include "app/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "store/fsutil.hpp"

namespace zorv::app {

namespace fs = std::filesystem;

namespace {

// A placeholder until deployment supplies the key of its release signing (ZORV_UPDATE_PUBKEY).
constexpr std::string_view kBuiltInUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUIzNTM4QjNDOUE3RDM4RgpSV1NQMDZmSnN6"
    "ZzFtMWN0c1F4TFB5L3pZWHN4MldCQ0RSTEV2VjZvSXhBeXJma1lqcTI3Ni9uWAo=";

// The shell's own schemes and loopback forms of the asset protocol and of the command channel.
constexpr std::string_view kAssetSources = "asset: http://asset.localhost https://asset.localhost";
// The connect-src list takes this form, which leaves out the bare asset: scheme that the image and
// media lists carry.
constexpr std::string_view kAssetLoopback = "http://asset.localhost https://asset.localhost";
constexpr std::string_view kIpcSources = "ipc: http://ipc.localhost";

constexpr std::string_view kAnalyticsHosts[] = {"analytics.zorv.studio",
                                                "analytics-assets.zorv.studio"};
constexpr std::string_view kProviderHosts[] = {"openrouter.ai", "api.openai.com",
                                               "api.anthropic.com", "open.bigmodel.cn"};
constexpr std::string_view kGoogleHosts[] = {"accounts.google.com", "oauth2.googleapis.com",
                                             "www.googleapis.com"};

// Gathers the connect-src sources first, then joins each name and its sources with "; " between
// directives, giving "default-src 'self'; script-src 'self' ...".
std::string content_security_policy() {
  std::string connect = "'self'";
  auto add = [&connect](std::string_view source) {
    connect += ' ';
    connect += source;
  };
  add("https://" + std::string(kSyncServerHost));
  add("wss://" + std::string(kSyncServerHost));
  // A wildcard host covers subdomains but not the bare domain itself.
  add("https://*." + std::string(kMakerDomain));
  add("wss://*." + std::string(kMakerDomain));
  for (auto host : kAnalyticsHosts) add("https://" + std::string(host));
  for (auto host : {"127.0.0.1", "localhost"}) {
    // Without ":*" a source would match only the scheme's default port.
    add("http://" + std::string(host) + ":*");
    add("ws://" + std::string(host) + ":*");
  }
  for (auto host : kProviderHosts) add("https://" + std::string(host));
  for (auto host : kGoogleHosts) add("https://" + std::string(host));
  add(kIpcSources);
  add(kAssetLoopback);

  // Fetch directives not listed here, such as frame-src, fall back to default-src; base-uri,
  // form-action and frame-ancestors have no such fallback and must be spelled out.
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' " + std::string(kAssetSources) + " https: data: blob:"},
      {"font-src", "'self' data:"},
      {"connect-src", connect},
      {"media-src", "'self' " + std::string(kAssetSources) + " blob:"},
      {"worker-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"form-action", "'self'"},
      {"frame-ancestors", "'none'"},
  };
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    policy += ' ';
    policy += sources;
  }
  return policy;
}

// A data folder added to the allow list also needs its base in the deny loop below, or its secret
// files become readable.
AssetScope asset_scope() {
  const std::string canonical = "$DATA/" + std::string(fsutil::kBundleIdentifier);
  AssetScope scope;
  scope.allow = {
      "$APPDATA/**",
      "$APPLOCALDATA/**",
      "$HOME/Library/Application Support/ZORV/**",
      "$HOME/Library/Application Support/Quillmora/**",
      canonical + "/**",
      "$APPDATA/.cache/**",
      "$HOME/Library/Application Support/ZORV/.cache/**",
      canonical + "/.cache/**",
      "$HOME/Downloads/**",
      "$HOME/Desktop/**",
      "$HOME/Pictures/**",
      "$HOME/Documents/**",
      "$DOCUMENT/**",
      "$DOWNLOAD/**",
      "$PICTURE/**",
      "$DESKTOP/**",
  };
  // The data folders hold the secret files and the archives of earlier accounts (with their
  // secret snapshots); the page has no business reading either.
  for (const std::string& base : {std::string("$APPDATA"), std::string("$APPLOCALDATA"),
                                 std::string("$HOME/Library/Application Support/ZORV"),
                                 std::string("$HOME/Library/Application Support/Quillmora"),
                                 canonical}) {
    scope.deny.push_back(base + "/.secrets/**");
    scope.deny.push_back(base + "/.archive/**");
    scope.deny.push_back(base + "/.api_key");
  }
  return scope;
}

// Replaces a leading variable with its folder: "$HOME/Downloads" splits into "HOME" and
// "Downloads", and a home of /home/u gives /home/u/Downloads. Text without a '$' passes through
// unchanged, and an unknown variable gives nothing.
std::optional<fs::path> expand(std::string_view pattern, const PathVars& vars) {
  if (!pattern.starts_with('$')) return fs::path(pattern);
  const auto slash = pattern.find('/');
  const std::string_view name =
      pattern.substr(1, slash == std::string_view::npos ? pattern.npos : slash - 1);
  // The slash is dropped because joining a path that starts with one would replace the base
  // instead of extending it.
  const std::string_view rest = slash == std::string_view::npos ? "" : pattern.substr(slash + 1);
  const fs::path* base = nullptr;
  if (name == "APPDATA" || name == "APPLOCALDATA") base = &vars.app_data;
  else if (name == "DATA") base = &vars.data;
  else if (name == "HOME") base = &vars.home;
  else if (name == "DOCUMENT") base = &vars.document;
  else if (name == "DOWNLOAD") base = &vars.download;
  else if (name == "PICTURE") base = &vars.picture;
  else if (name == "DESKTOP") base = &vars.desktop;
  // An unset folder must not pass, or "$HOME/Downloads" would shrink to the relative path
  // "Downloads".
  if (!base || base->empty()) return std::nullopt;
  return rest.empty() ? *base : *base / rest;
}

// The path with its links resolved as far as it exists, without a trailing separator.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  // A trailing slash leaves an empty last component, so "/home/u/" becomes "/home/u"; the root has
  // no relative part and stays as it is.
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r;
}

bool matches(std::string_view pattern, const fs::path& path, const PathVars& vars) {
  const bool tree = pattern.ends_with("/**");
  if (tree) pattern.remove_suffix(3);
  auto base = expand(pattern, vars);
  // A relative base would otherwise depend on the current working directory.
  if (!base || !base->is_absolute()) return false;
  auto base_resolved = resolved(*base);
  if (!base_resolved) return false;
  return tree ? fsutil::is_within(path, *base_resolved) : path == *base_resolved;
}

// Treats an unset variable and an empty one alike, as an empty path.
fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fs::path();
}

}  // namespace

UpdateSettings default_update_settings() {
  return UpdateSettings{"https://" + std::string(kSyncServerHost) + "/app/update.json",
                        std::string(kBuiltInUpdatePubkey)};
}

// The two values are overridden independently: setting only the endpoint keeps the built-in key,
// so packages signed with another key need both variables.
UpdateSettings update_settings_from_env() {
  UpdateSettings s = default_update_settings();
  if (const char* v = std::getenv("ZORV_UPDATE_ENDPOINT"); v && *v) s.endpoint = v;
  if (const char* v = std::getenv("ZORV_UPDATE_PUBKEY"); v && *v) s.pubkey = v;
  return s;
}

PathVars path_vars_from_env() {
  PathVars v;
  v.home = env_path("HOME");
  v.data = env_path("XDG_DATA_HOME");
  // Needs the home folder read first; a home of /home/u gives /home/u/.local/share. With neither
  // variable set the folder stays empty and $DATA patterns match nothing.
  if (v.data.empty() && !v.home.empty()) v.data = v.home / ".local" / "share";
  v.app_data = fsutil::canonical_data_root();
  if (!v.home.empty()) {
    v.document = v.home / "Documents";
    v.download = v.home / "Downloads";
    v.picture = v.home / "Pictures";
    v.desktop = v.home / "Desktop";
  }
  return v;
}

// Resolving comes before matching, so a link in Downloads or a ".." in the path is judged by where
// it leads, not by how it is written.
bool asset_scope_allows(const AssetScope& scope, const fs::path& path, const PathVars& vars) {
  if (!path.is_absolute()) return false;
  const auto p = resolved(path);
  if (!p) return false;
  auto hit = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return matches(pattern, *p, vars); });
  };
  // A path that no allow pattern covers is refused without looking at the deny list.
  return hit(scope.allow) && !hit(scope.deny);
}

// The comparison is exact, and any scheme not named here, the empty one included, is denied.
NewWindowAction new_window_action(std::string_view scheme) {
  if (scheme == "asset") return NewWindowAction::Allow;
  if (scheme == "http" || scheme == "https") return NewWindowAction::OpenInBrowser;
  return NewWindowAction::Deny;
}

// The pointer refers into `windows`, so it holds only while that vector is unchanged and the
// configuration lives. With duplicate labels the first entry wins.
const WindowEntry* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

// Reads no environment itself; the caller picks the built-in or the environment's update settings
// and passes them in.
AppConfig build_app_config(UpdateSettings update) {
  AppConfig c;
  c.identifier = std::string(fsutil::kBundleIdentifier);
  c.windows.push_back(WindowEntry{});
  c.content_security_policy = content_security_policy();
  c.asset_scope = asset_scope();
  c.deep_link_schemes = {std::string(kDeepLinkScheme)};
  c.update = std::move(update);
  return c;
}

}  // namespace zorv::app
