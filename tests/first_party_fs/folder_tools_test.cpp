// fs_list and fs_read over real folders: the mounts listing, sorting, the entry cap, denied
// entries, and the read's kinds, caps, binary and UTF-8 rules, and files it must not follow or
// block on.

#include "first_party_fs/folder_tools.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/hash.hpp"
#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/internal/folder_io.hpp"
#include "first_party_fs/mounts.hpp"

namespace zorv::first_party_fs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::tool_error_of;

// Grants one real folder per test, calls the list and read handlers with JSON arguments, and
// compares the answers in full or by the fields that matter. SetUp makes and grants Work below the
// temporary home, so the tests start with a single mount whose record is kept for comparison.
// Successful answers go through ok, which unwraps the structured content, and refusals go through
// tool_error_of, which gives code and message. The last test goes below the handlers to the open
// functions, where it can swap a path for a link between two opens. Expected paths are built from
// work_, which is already canonical.
class FolderToolsTest : public test::FolderTest {
 protected:
  // The fixture's constructor has already pointed HOME and the data root into the temporary
  // folder, so this grant is stored there. The assertion guards the dereference of the result.
  void SetUp() override {
    work_ = folder(home_ / "Work");
    auto added = add_mount(work_.string());
    ASSERT_TRUE(added.has_value());
    mount_ = *added;
  }
  // An error result is reported with at most 400 characters of its dump, since answers here can
  // hold megabytes of text. Without structured content the function gives a null value.
  static Json ok(const Json& result) {
    EXPECT_FALSE(result.contains("isError")) << result.dump().substr(0, 400);
    return result.value("structuredContent", Json());
  }
  // Keeps the order of the listing, because the sort order is what the callers compare.
  std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["name"]);
    return out;
  }
  fs::path work_;
  FsMount mount_;
};

TEST_F(FolderToolsTest, ListWithoutAFolderListsTheMounts) {
  const Json mounts = {{{"added_at", mount_.added_at}, {"id", mount_.id}, {"path", mount_.path}}};
  // A path that is absent, null, blank or not a string counts as no folder given, so all four
  // forms answer with the mounts and not with an error.
  for (const Json& args : {Json::object(), Json{{"path", nullptr}}, Json{{"path", "  "}}, Json{{"path", 3}}}) {
    EXPECT_EQ(ok(h_fs_list(args)), Json({{"count", 1}, {"mounts", mounts}})) << args.dump();
  }
  // A vanished folder is still listed here; every folder listing then has no mount to go to.
  fs::remove_all(work_);
  EXPECT_EQ(ok(h_fs_list(Json::object()))["count"], 1);
  // The mounts listing reads the stored records, but a folder listing needs a mount that exists on
  // disk. The only one is gone, so the code is no_mounts and not a complaint about the path.
  EXPECT_EQ(tool_error_of(h_fs_list({{"path", work_.string()}})).first, "no_mounts");
  store({});
  EXPECT_EQ(ok(h_fs_list(Json::object())), Json({{"count", 0}, {"mounts", Json::array()}}));
}

TEST_F(FolderToolsTest, ListSortsFoldersFirstThenByLowerCasedName) {
  folder(work_ / "b");
  folder(work_ / "A");
  folder(work_ / "\xc3\x89tudes");  // É sorts by its lower case é, after the ASCII names
  file(work_ / "c.txt", "12345");
  file(work_ / "B.txt");
  file(work_ / ".env", "SECRET=1");
  // The link points to a folder, yet it must be listed as a link: it sorts among the files and has
  // no size.
  fs::create_directory_symlink(work_ / "A", work_ / "a-link");
  const Json listing = ok(h_fs_list({{"path", work_.string()}}));
  // The names tell the sort keys apart: by plain bytes "B.txt" (0x42) would come before "a-link"
  // (0x61), while in lower case it follows. ".env" leads its group because a dot (0x2e) is below
  // the letters.
  EXPECT_EQ(names(listing), (std::vector<std::string>{"A", "b", "\xc3\x89tudes", ".env", "a-link", "B.txt", "c.txt"}));
  EXPECT_EQ(listing["count"], 7);
  EXPECT_EQ(listing["truncated"], false);
  EXPECT_EQ(listing["mount"], mount_.path);
  EXPECT_EQ(listing["path"], work_.string());
  const Json& entries = listing["entries"];
  EXPECT_EQ(entries[0], Json({{"denied", false}, {"kind", "dir"}, {"name", "A"},
                              {"path", (work_ / "A").string()}, {"size", nullptr}}));
  // Index 3 is ".env": a denied entry stays visible in the listing with a flag, and only reading
  // it is refused, as the fs_read call below shows.
  EXPECT_EQ(entries[3]["denied"], true);
  EXPECT_EQ(entries[4]["kind"], "symlink");
  EXPECT_EQ(entries[4]["size"], nullptr);
  EXPECT_EQ(entries[6]["size"], 5);
  EXPECT_EQ(tool_error_of(h_fs_read({{"path", (work_ / ".env").string()}})).first, "denied");

  EXPECT_EQ(tool_error_of(h_fs_list({{"path", (work_ / "c.txt").string()}})),
            std::make_pair(std::string("not_a_directory"),
                           "\"" + (work_ / "c.txt").string() + "\" is a file \u2014 read it with fs_read"));
}

TEST_F(FolderToolsTest, ListStopsAt2000Entries) {
  // The two sizes sit on both sides of the cap. With 2000 files the listing is complete; with 2001
  // it also has 2000 entries, and only the truncated flag tells the two apart.
  for (int n : {2000, 2001}) {
    const fs::path dir = folder(work_ / ("d" + std::to_string(n)));
    for (int i = 0; i < n; ++i) file(dir / ("f" + std::to_string(i)), "");
    const Json listing = ok(h_fs_list({{"path", dir.string()}}));
    // The count is the number of entries returned, not the number in the folder.
    EXPECT_EQ(listing["count"], 2000) << n;
    EXPECT_EQ(listing["entries"].size(), 2000u) << n;
    EXPECT_EQ(listing["truncated"], n == 2001) << n;
  }
}

TEST_F(FolderToolsTest, AFolderThatCannotBeOpenedIsUnreadable) {
  // Permission bits do not stop root, so mode 0 would not produce the error this test needs.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every folder";
  const fs::path locked = folder(work_ / "locked");
  ::chmod(locked.c_str(), 0);
  // The answer is taken while the folder is closed; the mode is put back before the checks,
  // because a recursive removal has to open the folder.
  const auto [code, message] = tool_error_of(h_fs_list({{"path", locked.string()}}));
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(code, "unreadable");
  EXPECT_EQ(message, "cannot list \"" + locked.string() + "\": Permission denied");
}

TEST_F(FolderToolsTest, ReadEdgeList) {
  const std::string em = "\u2014";
  const std::string e_acute = "\xc3\xa9";
  // Builds n bytes of fill with one byte replaced at a zero-based position, so pos 8191 is the
  // 8192nd byte.
  auto at = [](std::size_t n, char fill, std::size_t pos, char c) {
    std::string s(n, fill);
    s[pos] = c;
    return s;
  };
  // A cut at 262144 bytes would keep half of the é. The text must end before it, at 262143 bytes,
  // while the reported size stays that of the whole file.
  std::string cut = std::string(262143, 'a') + e_acute + "tail";  // é spans bytes 262143-262144
  // Ends in the first byte of a two-byte character. The file is far below the cap, so this is
  // broken text and not the result of a cut, and it must be refused.
  std::string partial_end = "abc\xc3";
  file(work_ / "exact.txt", std::string(262144, 'a'));
  file(work_ / "over.txt", std::string(262145, 'a'));
  file(work_ / "cut.txt", cut);
  file(work_ / "partial.txt", partial_end);
  // The binary check covers the first 8192 bytes: a NUL at index 8191 is inside it, and one at
  // index 8192 is passed on as text.
  file(work_ / "nul8191.txt", at(9000, 'a', 8191, '\0'));
  file(work_ / "nul8192.txt", at(9000, 'a', 8192, '\0'));
  // Past the range of the NUL check the UTF-8 rule still holds, so the invalid last byte gives
  // not_text and not binary_file.
  file(work_ / "nul8192bad.txt", at(9000, 'a', 8192, '\0') + "\xff");
  // The extension decides that a file is an image, not its content: plain text named .png comes
  // back as base64, and .JPG shows that letter case does not matter.
  file(work_ / "image.png", "just text");
  file(work_ / "photo.JPG", "\xff\xd8\xff");
  // Exactly at the image cap, so it is read; the next file is one byte larger and refused. The
  // text cap of 262144 does not apply to either.
  file(work_ / "max.gif", std::string(8388608, 'g'));
  file(work_ / "big.webp", std::string(8388609, 'w'));
  // Five characters at two bytes each make 10 bytes. The second byte is the zero half of "h", so
  // the file counts as binary.
  ASSERT_EQ(std::system(("python3 -c \"open('" + (work_ / "utf16.txt").string() +
                         "','wb').write('h\u00e9llo'.encode('utf-16-le'))\"").c_str()),
            0);
  folder(work_ / "sub");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (work_ / "sock").string();
  // The strict comparison leaves room for the terminating NUL, which the copy below includes. The
  // socket's file stays in the folder after the descriptor is closed.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  const std::string w = work_.string();

  struct Case {
    std::string name;
    std::string code;  // empty: read
    Json expect;       // the answer, or the message
  };
  const Case cases[] = {
      {"exact.txt", "", {{"bytes", 262144}, {"kind", "text"}, {"path", w + "/exact.txt"},
                         {"text", std::string(262144, 'a')}, {"truncated", false}}},
      {"over.txt", "", {{"bytes", 262145}, {"kind", "text"}, {"path", w + "/over.txt"},
                        {"text", std::string(262144, 'a')}, {"truncated", true}}},
      {"cut.txt", "", {{"bytes", cut.size()}, {"kind", "text"}, {"path", w + "/cut.txt"},
                       {"text", std::string(262143, 'a')}, {"truncated", true}}},
      {"partial.txt", "not_text", "\"" + w + "/partial.txt\" is not valid UTF-8 " + em + " fs_read only reads text and images"},
      {"nul8191.txt", "binary_file", "\"" + w + "/nul8191.txt\" looks binary (9000 bytes) " + em +
                                         " fs_read only reads text and images"},
      {"nul8192.txt", "", {{"bytes", 9000}, {"kind", "text"}, {"path", w + "/nul8192.txt"},
                           {"text", at(9000, 'a', 8192, '\0')}, {"truncated", false}}},
      {"nul8192bad.txt", "not_text", "\"" + w + "/nul8192bad.txt\" is not valid UTF-8 " + em +
                                         " fs_read only reads text and images"},
      {"utf16.txt", "binary_file", "\"" + w + "/utf16.txt\" looks binary (10 bytes) " + em +
                                       " fs_read only reads text and images"},
      {"image.png", "", {{"base64", hash::base64_encode(std::string_view("just text"))}, {"bytes", 9},
                         {"kind", "image"}, {"mime", "image/png"}, {"path", w + "/image.png"}}},
      {"photo.JPG", "", {{"base64", "/9j/"}, {"bytes", 3}, {"kind", "image"}, {"mime", "image/jpeg"},
                         {"path", w + "/photo.JPG"}}},
      {"big.webp", "too_large", "\"" + w + "/big.webp\" is 8388609 bytes " + em + " images are capped at 8388608 bytes"},
      {"sub", "not_a_file", "\"" + w + "/sub\" is a folder " + em + " list it with fs_list"},
      {"pipe", "not_a_file", "\"" + w + "/pipe\" is not a regular file"},
      {"sock", "not_a_file", "\"" + w + "/sock\" is not a regular file"},
      {"missing", "not_found", "\"" + w + "/missing\" does not exist"},
      // Refused before any lookup, which would end the path at the NUL.
      {std::string("exact.txt\0/../over.txt", 22), "invalid_path", "path contains a NUL byte"},
  };
  // The names are joined as text and not through a path object, so the one with the NUL byte
  // reaches the handler whole.
  for (const auto& c : cases) {
    const Json r = h_fs_read({{"path", w + "/" + c.name}});
    if (c.code.empty()) {
      EXPECT_EQ(ok(r), c.expect) << c.name;
    } else {
      EXPECT_EQ(tool_error_of(r), std::make_pair(c.code, c.expect.get<std::string>())) << c.name;
    }
  }
  // A device node, where the system lets this process make one.
  if (::mknod((work_ / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    EXPECT_EQ(tool_error_of(h_fs_read({{"path", w + "/null"}})),
              std::make_pair(std::string("not_a_file"), "\"" + w + "/null\" is not a regular file"));
  }
  // Checked by single fields because the base64 of 8388608 bytes is 11184812 characters long.
  const Json max = ok(h_fs_read({{"path", w + "/max.gif"}}));
  EXPECT_EQ(max["bytes"], 8388608);
  EXPECT_EQ(max["mime"], "image/gif");
  EXPECT_EQ(tool_error_of(h_fs_read(Json::object())),
            std::make_pair(std::string("path_required"), std::string("fs_read needs a \"path\"")));
}

// A path swapped for a link after it was resolved is never followed: the open below the mount
// takes no link at the last step or at any folder on the way, so nothing outside is read.
TEST_F(FolderToolsTest, TheOpenBelowTheMountFollowsNoLink) {
  const fs::path secret = file(base_ / "outside" / "x.txt", "outside bytes");
  const fs::path sub = folder(work_ / "sub");
  file(sub / "x.txt", "inside");
  auto inside = internal::open_beneath(work_, sub / "x.txt");
  ASSERT_TRUE(inside.has_value());
  // The plain file opens and reads first, which shows that the refusals below come from the links
  // and not from the path.
  EXPECT_EQ(*internal::read_up_to(inside->fd.get(), 100), "inside");

  fs::remove(sub / "x.txt");
  fs::create_symlink(secret, sub / "x.txt");  // the file itself
  auto swapped = internal::open_beneath(work_, sub / "x.txt");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error(), ELOOP);

  fs::remove_all(sub);
  fs::create_directory_symlink(secret.parent_path(), sub);  // a folder on the way
  swapped = internal::open_beneath(work_, sub / "x.txt");
  ASSERT_FALSE(swapped.has_value());
  // An open that refuses links and also requires a folder can report a link on the way by either
  // error, so both are accepted.
  EXPECT_TRUE(swapped.error() == ELOOP || swapped.error() == ENOTDIR) << swapped.error();
  // Here the link is the last step of a folder path, and the folder variant must refuse it too.
  EXPECT_FALSE(internal::open_dir_beneath(work_, sub).has_value());

  // A FIFO opens at once, and the read refuses it as no regular file.
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0600), 0);
  auto fifo = internal::open_beneath(work_, work_ / "pipe");
  ASSERT_TRUE(fifo.has_value());
  // The result carries the file's status next to the descriptor, so a caller can judge the type
  // without a second lookup by name.
  EXPECT_TRUE(S_ISFIFO(fifo->st.st_mode));
}

}  // namespace
}  // namespace zorv::first_party_fs
