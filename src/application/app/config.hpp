#pragma once
// The application configuration that the shell stand-in is built from: the product, the one main
// window, the web view's content security policy, the folders the front end may read local files
// from (asset scope), the deep-link scheme, the self-update endpoint and key, and the rule for
// the web view's new-window requests.
//
// Everything is fixed when the program is built, except the self-update endpoint and signature
// key: deployment values, read from the environment with built-in defaults (see UpdateSettings).
// All values are plain data; every function is pure apart from reading the environment and, in
// asset_scope_allows(), resolving symbolic links. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::app {

inline constexpr std::string_view kProductName = "Zorv";
inline constexpr std::string_view kVersion = "1.0.17";
inline constexpr std::string_view kPackageName = "zorv";
inline constexpr std::string_view kDescription = "ZORV: AI Creative Direction assistant";
inline constexpr std::string_view kAuthors = "ZORV";
inline constexpr std::string_view kDeepLinkScheme = "zorv";

// The maker's hosts (deployment values).
inline constexpr std::string_view kSyncServerHost = "sync.zorv.studio";
inline constexpr std::string_view kMakerDomain = "zorv.studio";

enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };

// One window of the configuration. The main window is the only one.
struct WindowEntry {
  std::string label = "main";
  std::string title = "Zorv";
  std::string url = "index.html";  // the application's own page
  std::uint32_t width = 1280;      // inner size, logical pixels
  std::uint32_t height = 800;
  std::uint32_t min_width = 760;
  std::uint32_t min_height = 520;
  bool create_at_start = false;  // the setup step creates it, never the shell
  TitleBarStyle title_bar_style = TitleBarStyle::Overlay;
  bool hidden_title = true;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool drag_drop = true;  // files dropped into the web view
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool transparent = false;
};

// The self-update endpoint and the public key that verifies update packages.
struct UpdateSettings {
  std::string endpoint;
  // The Base64 form (152 characters) of a two-line minisign public-key block.
  std::string pubkey;
};

// The built-in values.
UpdateSettings default_update_settings();
// ZORV_UPDATE_ENDPOINT and ZORV_UPDATE_PUBKEY where set and not empty, else the built-in values.
UpdateSettings update_settings_from_env();

// The folders the front end may load local files from through the asset protocol: glob patterns
// "<base>/**" (that folder and everything below it) or exact paths, where <base> may begin with a
// path variable ($APPDATA, $APPLOCALDATA, $DATA, $HOME, $DOCUMENT, $DOWNLOAD, $PICTURE, $DESKTOP).
// A path that a deny pattern matches is refused even when an allow pattern matches it.
struct AssetScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// What the path variables stand for.
struct PathVars {
  std::filesystem::path app_data;        // $APPDATA, $APPLOCALDATA: the canonical data root
  std::filesystem::path data;            // $DATA: the per-user data folder
  std::filesystem::path home;            // $HOME
  std::filesystem::path document;        // $DOCUMENT
  std::filesystem::path download;        // $DOWNLOAD
  std::filesystem::path picture;         // $PICTURE
  std::filesystem::path desktop;         // $DESKTOP
};

// This user's folders ($HOME, XDG_DATA_HOME; the user folders under the home folder).
PathVars path_vars_from_env();

// True when the absolute `path`, with its symbolic links resolved, lies inside an allowed pattern
// and inside no denied one. A relative path is refused.
bool asset_scope_allows(const AssetScope& scope, const std::filesystem::path& path,
                        const PathVars& vars);

// What the main web view does when the page asks for a new window.
enum class NewWindowAction : std::uint8_t {
  Allow,          // the shell's asset pages open the web view's default way
  OpenInBrowser,  // web links go to the system browser; no window opens in the application
  Deny,
};
// `scheme` as parsed: lower case, without the ':'.
NewWindowAction new_window_action(std::string_view scheme);

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier;  // the bundle identifier
  std::vector<WindowEntry> windows;
  std::string content_security_policy;
  AssetScope asset_scope;
  std::vector<std::string> deep_link_schemes;
  UpdateSettings update;

  // The entry labelled `label`, or nothing.
  const WindowEntry* window(std::string_view label) const;
};

// The configuration with the given update settings.
AppConfig build_app_config(UpdateSettings update);

}  // namespace zorv::app
