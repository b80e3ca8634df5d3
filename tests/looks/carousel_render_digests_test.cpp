// Template renders and the tools' files byte for byte: each digest was taken from the renderer and
// the tools as they wrote before their work was made faster, so any change of a pixel, a PNG
// filter or a compressor setting shows here. Frames are pinned in both encodings; the tools' files
// in the encoding each tool writes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carousel_templates/blank_pack.hpp"
#include "registry/projects.hpp"
#include "render_digest_cases.hpp"
#include "support/temp_root.hpp"

namespace zorv::looks {
namespace {

namespace ct = carousel_templates;

// Googletest builds a new fixture for each TEST_F, so both tests get a project and packs set up
// for them alone, and neither depends on the other having run.
class RenderDigestsTest : public test::TempRootTest {
 protected:
  // The project comes first because its id decides which images directory the fixtures are
  // installed into. EXPECT_TRUE is used since googletest's fatal assertions cannot be used in a
  // constructor; a failure to set up the blank pack is recorded and the test body still runs.
  RenderDigestsTest() {
    project_ = registry::create_project_inner("Digests", std::nullopt, false).id;
    EXPECT_TRUE(ct::ensure_blank_pack());
    ct::digest_cases::install(registry::project_dir_path(project_) / "images");
  }
  // Both digest functions take this id, so they work on the project whose images directory was
  // filled above.
  std::string project_;
};

// Lines of digest_cases::frame_digests.
const std::vector<std::string> kFrames = {
    "blank square slide fast: 29600f94c02682da5e4968212c26abb4c36170beac3a24a3dfaf75c93270a42b",
    "blank square slide small: af5a5404d934f47e8b7e11b690c1a2145b14c317bb17c50a64440c0da5e54e22",
    "blank square preview fast: e059936224dc358f09bae2f5be83f1a48edab500ed8f537dd3ce322d33b5ad0c",
    "blank square preview small: 63e6dff3dcc993b5c3eeefaeb9d600bafe6c1d8f3160a58ec40fe8de3cef6124",
    "blank square thumbnail fast: 7069be7856937c835a19fb8b07dc8efa5a344fd4af9fff497003f360a8489160",
    "blank square thumbnail small: c2bbf76d8a7e1a7576c45a3678ada02fb4b98362c9b6e9d6ff7ec99682dc36ee",
    "blank portrait slide fast: 3114910a8995df8b19de1d3136773f407a74982507d408d95524cf60e97f6bb6",
    "blank portrait slide small: b90012cb51e5180ab80a542bf7f5a72f7aa6c571943a7238da058bafc585145f",
    "blank portrait preview fast: d2f8f19442cf39a310318d8701fbf68326f5feabaa2155e9614d3e4e7138c025",
    "blank portrait preview small: 06f9176dbc0085b3b3ccdd80f0ec11acb398fa896645398a2b32ed7a5f77ae6e",
    "blank portrait thumbnail fast: baf72dbf612281a99b65d1647c89feccf67a8bd445593892d2cb085dd2cc8cc2",
    "blank portrait thumbnail small: 349b8e28eb9568a48a3c55995f17be97d6a57fd77b0ed7ff8ebd2e15c8dd4267",
    "blank story slide fast: e1f383adfa535ae52229b42e1ee39cff934bec79e0eaf16a900a32a63ccd9109",
    "blank story slide small: 46e575daef0a58a08550750754af3830c3bb350b3824cc3518ccd66512c91f20",
    "blank story preview fast: 13d5ad745a45b94d30a60f02b00478e1ea65e20a86ab8242888fd94a4be2e3df",
    "blank story preview small: bbb9315dc8bfc5f44643252aa85611967ad5749e7c76f55a7d4684ab0061e164",
    "blank story thumbnail fast: a482155685227697580ae9d16768b35c6c6afa59361e2315e184dccdf370ccd8",
    "blank story thumbnail small: a22a3647654ec90c672648d956dfeeab7d4ac23a98fb8383319a8427491990a9",
    "digest cover slide fast: 731f38340eef5ee5cf6482ec7f73b80340fcd07a355733177cd1457db6e9c651",
    "digest cover slide small: 28566c8831b6fef7622c4dd5cccd68f272db0aed30ed49370ec64b32880425b4",
    "digest cover replaced slide fast: eb60b55178188d64d29eddd3f8e28ca21bf48ae783d36262f9e206399a00b6f4",
    "digest cover replaced slide small: 88cdd6f3a4e478a25a48be9c858fb49ec0e5315f9c6c827ef58ec2aeea9b43be",
    "digest cover replaced preview fast: aa7becbf099586361009c4e0215acce0bb13736982db6bc7186629e2c7a00380",
    "digest cover replaced preview small: 7553ce881b722246cefc09a4e8a6fba68bac9707ea871df4c0919656f0b8d7b0",
    "digest strip slide fast: ed196a14e87b3e4067c9adc62a16e91c8336b1b6ec267f604fa22ce91270f5a6,288ef6c304556210785b75d0e87f24ef31d71b181716d8f8c355651faac221f2,bb961a7f061581717be4cb3b7162a97046337156581e48ce56033f1926878095",
    "digest strip slide small: 503a77c9dca8def87af87deeee25285c505473c82c1d156aa7953088edd04316,f3139d203ba5fb51117133d02c09219a7defbe8cd7a00f63dc3744a11a687661,65ec9aa6e6248d484b2bca41214c83cc027092bd3a068e1cd6a022a76f3aaca4",
    "blank square layered slide fast: 28683b2ee251b6e06aa048040d4ea43a94038c8c93863b10ba23b195a2c82a78",
    "blank square layered slide small: 699a8f2d116716f898a1c6f1d1bd3430ccaac79cef1409c6b4b00a97f84d010d",
};

// Lines of digest_cases::tool_digests.
const std::vector<std::string> kTools = {
    "slides: 88cdd6f3a4e478a25a48be9c858fb49ec0e5315f9c6c827ef58ec2aeea9b43be",
    "slides: 503a77c9dca8def87af87deeee25285c505473c82c1d156aa7953088edd04316",
    "slides: f3139d203ba5fb51117133d02c09219a7defbe8cd7a00f63dc3744a11a687661",
    "slides: 65ec9aa6e6248d484b2bca41214c83cc027092bd3a068e1cd6a022a76f3aaca4",
    "preview: aa7becbf099586361009c4e0215acce0bb13736982db6bc7186629e2c7a00380",
    "template export: 88cdd6f3a4e478a25a48be9c858fb49ec0e5315f9c6c827ef58ec2aeea9b43be",
    "template export: 503a77c9dca8def87af87deeee25285c505473c82c1d156aa7953088edd04316",
    "template export: f3139d203ba5fb51117133d02c09219a7defbe8cd7a00f63dc3744a11a687661",
    "template export: 65ec9aa6e6248d484b2bca41214c83cc027092bd3a068e1cd6a022a76f3aaca4",
    "export png: 88cdd6f3a4e478a25a48be9c858fb49ec0e5315f9c6c827ef58ec2aeea9b43be",
    "export png: 503a77c9dca8def87af87deeee25285c505473c82c1d156aa7953088edd04316",
    "export png: f3139d203ba5fb51117133d02c09219a7defbe8cd7a00f63dc3744a11a687661",
    "export png: 65ec9aa6e6248d484b2bca41214c83cc027092bd3a068e1cd6a022a76f3aaca4",
    "export pdf: e5101da3275a778852e4aa41784fb83bb98cd08fdf5b8d770b290810650dcd73",
};

// Compares by position, so the order in which the digest functions produce their lines is pinned
// as well as the content. The fatal size check ends this helper before a shorter list could be
// indexed past its end, and it needs the function to return void.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i;
}

// Labels come in pairs, fast and small. A mismatch in both lines of a pair points to changed
// pixels, while a mismatch in one alone points to that encoding's filter or compressor settings.
TEST_F(RenderDigestsTest, FramesOfTheBlankAndFixturePacksInBothEncodings) {
  expect_lines(ct::digest_cases::frame_digests(project_), kFrames);
}

// Apart from the PDF, these digests repeat values from kFrames. The slide, template export and PNG
// export lines equal the small encodings of the replaced cover and of the three strip slices, and
// the preview line equals the fast encoding of the replaced cover's preview. A deliberate change
// to one of those frames therefore has to be made in both lists, and for the cover and strip
// slides at three places in kTools. The PDF has a digest of its own that appears nowhere else.
TEST_F(RenderDigestsTest, FilesOfSlidesPreviewsTemplateExportsAndDeckExports) {
  expect_lines(ct::digest_cases::tool_digests(project_), kTools);
}

}  // namespace
}  // namespace zorv::looks
