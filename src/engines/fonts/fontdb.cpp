#include "fonts/fontdb.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fontconfig/fontconfig.h>

#include "core/log.hpp"
#include "fonts/internal/woff2_decode.hpp"
#include "platform/child_records.hpp"
#include "platform/shared_library.hpp"

// The carried faces, placed by the generated .incbin units (cmake/embed_incbin.cmake).
extern "C" const char zorv_inter_regular_begin[];
extern "C" const char zorv_inter_regular_end[];
extern "C" const char zorv_inter_semibold_begin[];
extern "C" const char zorv_inter_semibold_end[];
extern "C" const char zorv_inter_bold_begin[];
extern "C" const char zorv_inter_bold_end[];
extern "C" const char zorv_playfair_regular_begin[];
extern "C" const char zorv_playfair_regular_end[];
extern "C" const char zorv_playfair_static_regular_begin[];
extern "C" const char zorv_playfair_static_regular_end[];
extern "C" const char zorv_playfair_static_italic_begin[];
extern "C" const char zorv_playfair_static_italic_end[];

namespace zorv::fontdb {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFontconfigLibrary = "libfontconfig.so.1";

struct FontconfigApi {
#define ZORV_FC_FUNCTIONS(X)                                                                       \
  X(FcConfigCreate) X(FcConfigDestroy) X(FcConfigParseAndLoad) X(FcConfigParseAndLoadFromMemory)   \
  X(FcConfigBuildFonts) X(FcConfigAppFontAddFile) X(FcFontSetCreate) X(FcFontSetDestroy)          \
  X(FcFreeTypeQueryAll) X(FcPatternGetString) X(FcConfigGetFonts)
#define ZORV_FC_MEMBER(name) decltype(&::name) name = nullptr;
  ZORV_FC_FUNCTIONS(ZORV_FC_MEMBER)
#undef ZORV_FC_MEMBER
};

FontconfigApi fc;

// The text of the failure to load fontconfig, empty when it loaded.
const std::string& load_fontconfig() {
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    FontconfigApi api;
    const platform::LibrarySymbol symbols[] = {
#define ZORV_FC_SYMBOL(name) {#name, reinterpret_cast<void**>(&api.name)},
        ZORV_FC_FUNCTIONS(ZORV_FC_SYMBOL)
#undef ZORV_FC_SYMBOL
    };
    if (auto failed = platform::load_library(kFontconfigLibrary, symbols)) {
      error = *failed;
      return;
    }
    fc = api;
  });
  return error;
}

// Loaded before the system's configuration, so the metric aliases that follow (Times New Roman
// to Liberation Serif, ...) apply to the names put first here; the system's own preferences for
// the generic names come after them.
constexpr const char kGenericAliases[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <match target="pattern"><test name="family"><string>serif</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Times New Roman</string></edit></match>
  <match target="pattern"><test name="family"><string>sans-serif</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Arial</string></edit></match>
  <match target="pattern"><test name="family"><string>cursive</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Comic Sans MS</string></edit></match>
  <match target="pattern"><test name="family"><string>fantasy</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Papyrus</string></edit></match>
  <match target="pattern"><test name="family"><string>monospace</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Courier New</string></edit></match>
</fontconfig>
)";

struct BuiltIn {
  const char* file;
  const char* begin;
  const char* end;
};

const BuiltIn kBuiltIns[] = {
    {"Inter18pt-Regular.ttf", zorv_inter_regular_begin, zorv_inter_regular_end},
    {"Inter18pt-SemiBold.ttf", zorv_inter_semibold_begin, zorv_inter_semibold_end},
    {"Inter18pt-Bold.ttf", zorv_inter_bold_begin, zorv_inter_bold_end},
    {"PlayfairDisplay-Regular.ttf", zorv_playfair_regular_begin, zorv_playfair_regular_end},
};

// Writes a font file for fontconfig. A WOFF2 file is written decoded (TrueType or CFF sfnt):
// FreeType would read it, but HarfBuzz, which shapes the text, reads sfnt only, and a face it
// cannot read is passed over for the fallback. False when the file cannot be written or a WOFF2
// file does not decode (the decoder bounds the output at 30 MiB).
bool write_bytes(const fs::path& path, const char* data, std::size_t size) {
  std::optional<std::string> decoded;
  if (size >= 4 && std::string_view(data, 4) == "wOF2") {
    decoded = internal::decode_woff2(reinterpret_cast<const std::uint8_t*>(data), size);
    if (!decoded) return false;
    data = decoded->data();
    size = decoded->size();
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

// The first family name of every face in the file, in face order.
std::vector<std::string> families_in(const fs::path& file) {
  std::vector<std::string> names;
  FcFontSet* set = fc.FcFontSetCreate();
  if (!set) return names;
  fc.FcFreeTypeQueryAll(reinterpret_cast<const FcChar8*>(file.c_str()), -1, nullptr, nullptr, set);
  for (int i = 0; i < set->nfont; ++i) {
    FcChar8* family = nullptr;
    if (fc.FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family) {
      names.emplace_back(reinterpret_cast<const char*>(family));
    }
  }
  fc.FcFontSetDestroy(set);
  return names;
}

// The folders' names start with this, then the owner: "<pid namespace>-<pid>-<start time>-".
constexpr std::string_view kFolderPrefix = "zorv-fonts-";

// The inode of this process's pid namespace ("pid:[4026531836]"), empty when unreadable: pids
// and start times mean something only inside one namespace.
std::string pid_namespace() {
  std::error_code ec;
  const std::string link = fs::read_symlink("/proc/self/ns/pid", ec).native();
  const std::size_t open = link.find('['), close = link.rfind(']');
  if (ec || open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  return link.substr(open + 1, close - open - 1);
}

// "zorv-fonts-<namespace>-<pid>-<start time>-" of this process; empty when /proc cannot tell.
std::string owner_prefix() {
  const std::string ns = pid_namespace();
  const int pid = static_cast<int>(::getpid());
  const auto start = process::process_start_time(pid);
  if (ns.empty() || !start) return {};
  return std::string(kFolderPrefix) + ns + "-" + std::to_string(pid) + "-" + std::to_string(*start) + "-";
}

}  // namespace

class FontDb {
 public:
  FontDb() = default;
  FontDb(const FontDb&) = delete;
  FontDb& operator=(const FontDb&) = delete;
  ~FontDb() {
    if (config) fc.FcConfigDestroy(config);
    if (!folder.empty()) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }

  FcConfig* config = nullptr;
  fs::path folder;
  std::string error;
  std::string family;
  std::vector<std::string> added_families;
  bool shared = false;  // the process's shared database
};

namespace {

// A database holding the carried faces, the system's fonts and then `extra` files; with `exact`,
// only the `extra` files.
std::shared_ptr<FontDb> build(std::span<const std::vector<std::uint8_t>> extra, bool exact = false) {
  auto db = std::make_shared<FontDb>();
  if (const auto& failed = load_fontconfig(); !failed.empty()) {
    db->error = failed;
    return db;
  }
  // The folder belongs to this database alone: under the cache root it went with the root (a
  // cleared cache, a test's temporary root) while the database still named its files, and text
  // fell back to another face. mkdtemp makes it 0700; the destructor removes it, and when this
  // process is killed first, the owner in its name lets a later start remove it.
  try {
    const fs::path parent = fs::temp_directory_path();
    const std::string owner = owner_prefix();
    std::string pattern = (parent / ((owner.empty() ? std::string(kFolderPrefix) : owner) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      db->error = "cannot create a font folder under " + parent.string();
      return db;
    }
    db->folder = pattern;
  } catch (const std::exception& e) {
    db->error = std::string("cannot create a font folder: ") + e.what();
    return db;
  }
  FcConfig* config = fc.FcConfigCreate();
  if (!config) {
    db->error = "fontconfig could not create a configuration";
    return db;
  }
  db->config = config;
  if (!exact) {
    fc.FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kGenericAliases), FcTrue);
    fc.FcConfigParseAndLoad(config, nullptr, FcTrue);
  }
  fc.FcConfigBuildFonts(config);
  auto add = [&](const fs::path& path) {
    if (!fc.FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) return false;
    return true;
  };
  for (const auto& b : kBuiltIns) {
    if (exact) break;
    const fs::path path = db->folder / b.file;
    if (!write_bytes(path, b.begin, static_cast<std::size_t>(b.end - b.begin)) || !add(path)) {
      log::logger("fonts")->warn("the carried font {} could not be added", b.file);
      continue;
    }
    if (db->family.empty()) {
      auto names = families_in(path);
      if (!names.empty()) db->family = names.front();
    }
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const fs::path path = db->folder / ("face-" + std::to_string(i));
    const auto& bytes = extra[i];
    if (!write_bytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size())) continue;
    const auto names = families_in(path);
    if (names.empty() || !add(path)) {
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    for (const auto& name : names) {
      if (std::find(db->added_families.begin(), db->added_families.end(), name) == db->added_families.end()) {
        db->added_families.push_back(name);
      }
    }
  }
  return db;
}

}  // namespace

FontDbHandle shared_fontdb() {
  // A function-local static: later callers wait while the first builds it.
  static const FontDbHandle db = [] {
    std::shared_ptr<FontDb> built = build({});
    built->shared = true;
    return FontDbHandle(std::move(built));
  }();
  return db;
}

bool is_shared(const FontDbHandle& db) { return db && db->shared; }

WithFaces fontdb_with_faces(std::span<const std::vector<std::uint8_t>> files) {
  if (files.empty()) return {shared_fontdb(), {}};
  shared_fontdb();  // the process's fonts are scanned once, by the shared database
  auto db = build(files);
  std::vector<std::string> names = db->added_families;
  return {std::move(db), std::move(names)};
}

WithFaces fontdb_exact(std::span<const std::vector<std::uint8_t>> files) {
  auto db = build(files, /*exact=*/true);
  std::vector<std::string> names = db->added_families;
  return {std::move(db), std::move(names)};
}

std::span<const CarriedFile> blank_pack_font_files() {
  static const auto files = [] {
    auto span_of = [](const char* begin, const char* end) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(begin),
                                           static_cast<std::size_t>(end - begin));
    };
    return std::array<CarriedFile, 5>{{
        {"regular", span_of(zorv_inter_regular_begin, zorv_inter_regular_end)},
        {"semibold", span_of(zorv_inter_semibold_begin, zorv_inter_semibold_end)},
        {"bold", span_of(zorv_inter_bold_begin, zorv_inter_bold_end)},
        {"playfair-regular",
         span_of(zorv_playfair_static_regular_begin, zorv_playfair_static_regular_end)},
        {"playfair-italic",
         span_of(zorv_playfair_static_italic_begin, zorv_playfair_static_italic_end)},
    }};
  }();
  return files;
}

std::vector<std::string> configured_families(const FontDb& db) {
  std::vector<std::string> out;
  if (!db.config) return out;
  for (FcSetName which : {FcSetSystem, FcSetApplication}) {
    const FcFontSet* set = fc.FcConfigGetFonts(db.config, which);
    if (!set) continue;
    for (int i = 0; i < set->nfont; ++i) {
      std::string names;
      FcChar8* family = nullptr;
      for (int k = 0; fc.FcPatternGetString(set->fonts[i], FC_FAMILY, k, &family) == FcResultMatch;
           ++k) {
        if (!names.empty()) names += ',';
        names += reinterpret_cast<const char*>(family);
      }
      out.push_back(std::move(names));
    }
  }
  return out;
}

void* fc_config(const FontDb& db) { return db.config; }
const std::string& load_error(const FontDb& db) { return db.error; }
const std::string& default_family(const FontDb& db) { return db.family; }

std::uint32_t remove_stale_font_folders(const std::filesystem::path& parent) {
  const std::string ns = pid_namespace();
  if (ns.empty()) return 0;
  const std::string mine = std::string(kFolderPrefix) + ns + "-";
  std::uint32_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(mine)) continue;
    // "<pid>-<start time>-XXXXXX" after the namespace.
    const std::string_view rest = std::string_view(name).substr(mine.size());
    const std::size_t dash = rest.find('-');
    const std::size_t dash2 = dash == std::string_view::npos ? dash : rest.find('-', dash + 1);
    if (dash2 == std::string_view::npos) continue;
    int pid = 0;
    std::uint64_t start = 0;
    const auto [p_end, p_ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    const auto [s_end, s_ec] = std::from_chars(rest.data() + dash + 1, rest.data() + dash2, start);
    if (p_ec != std::errc() || s_ec != std::errc() || p_end != rest.data() + dash || s_end != rest.data() + dash2)
      continue;
    if (process::process_start_time(pid) == start) continue;  // its owner still runs
    // Only a folder of this user, never through a link.
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (gone) {
      log::logger("fonts")->error("cannot remove the font folder {} of an ended process: {}", it->path().string(),
                                  gone.message());
      continue;
    }
    ++removed;
  }
  return removed;
}

std::uint32_t remove_stale_font_folders() {
  std::error_code ec;
  const fs::path parent = fs::temp_directory_path(ec);
  return ec ? 0 : remove_stale_font_folders(parent);
}

}  // namespace zorv::fontdb
