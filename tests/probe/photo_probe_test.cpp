// photo-probe: its output lines, its exit status and the tiles it writes.

#include "formats/decode.h"
#include "formats/format_table.h"
#include "imaging/orientation.h"
#include "support/fixtures.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace nijiori::test {
namespace {

// Runs the probe as a separate process and checks what it prints, how it exits and which tiles it
// leaves on disk. Each test hands its arguments to run_probe, which quotes them for the shell,
// reads the output to its end and splits it into lines and tab-separated fields. The tile test
// also decodes the written PNG files in this process and compares the full-size one with the photo
// turned upright here. A status of -1 means that the process could not be started or did not exit
// normally.
struct ProbeRun {
    int status = -1;
    std::vector<std::vector<std::string>> lines; // tab-separated fields
};

std::string shell_quote(std::string const& text)
{
    // Within single quotes the shell takes every character as it stands except the quote itself,
    // so each one closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'. Empty text becomes '' and still counts as an argument.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

ProbeRun run_probe(std::vector<std::string> const& arguments)
{
    std::string command = shell_quote(NIJIORI_PHOTO_PROBE);
    for (auto const& argument : arguments)
        command += " " + shell_quote(argument);
    ProbeRun run;
    // Only standard output comes through the pipe; what the child writes to standard error is not
    // captured in the lines.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::string output;
    char buffer[4096];
    // fread gives 0 at the end of the output, which ends the loop. The count must go to append,
    // since the buffer has no terminating null.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // pclose waits for the child and returns a wait status, not the exit code, so the code has to
    // be unpacked before a test can compare it with 0, 1 or 2.
    int const status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        std::vector<std::string> fields;
        std::istringstream fields_stream(line);
        // An empty field between two tabs is kept, but one after the last tab is lost: "a\t\tb"
        // gives three fields, "a\t" only one.
        for (std::string field; std::getline(fields_stream, field, '\t');)
            fields.push_back(field);
        run.lines.push_back(fields);
    }
    return run;
}

// One line per file, in the order given: path, "ok", format, stored width and height, the
// orientation applied (1 when none), upright width and height, the colour profile ("none" for
// an untagged photo); or path, "error", the message.
// Whether each corpus file decodes is the decoders' own test (corpus_test.cpp).
TEST(PhotoProbe, PrintsOneLinePerFile)
{
    std::string const corpora = NIJIORI_CORPORA_DIR;
    std::string const turned = corpora + "/exif-orientation/Portrait_8.jpg"; // stored 1800 x 1200
    std::string const png = corpora + "/pngsuite/basn2c08.png";
    std::string const broken = corpora + "/pngsuite/xcsn0g01.png";
    std::string const bmp = corpora + "/bmpsuite/g/pal8rle.bmp";
    // The damaged file stands before the BMP, so the fourth line also shows that the probe goes on
    // after a failure.
    ProbeRun const run = run_probe({ turned, png, broken, bmp });
    EXPECT_EQ(run.status, 1) << "one file could not be read";
    using Fields = std::vector<std::string>;
    // An ASSERT, because the indexing below would run past the end if lines were missing.
    ASSERT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[0], (Fields { turned, "ok", "jpeg", "1800", "1200", "8", "1200", "1800", "none" }));
    EXPECT_EQ(run.lines[1], (Fields { png, "ok", "png", "32", "32", "1", "32", "32", "none" }));
    // The path comes twice, as the first field and again at the start of the message.
    EXPECT_EQ(run.lines[2], (Fields { broken, "error", broken + ": damaged PNG image data (invalid chunk checksum)" }));
    EXPECT_EQ(run.lines[3], (Fields { bmp, "ok", "bmp", "127", "64", "1", "127", "64", "none" }));

    EXPECT_EQ(run_probe({ png, bmp }).status, 0) << "every file read";
}

// The formats beyond PNG, JPEG and BMP are named by their content, whatever the suffix says,
// with the stored size and orientation each carries (HEIF and AVIF: the size libheif has
// already turned, orientation 1).
TEST(PhotoProbe, NamesEveryFurtherFormatUnderAnySuffix)
{
    TempDir folder;
    std::string const formats = std::string(NIJIORI_TEST_DATA_DIR) + "/formats/";
    struct Case {
        char const* fixture;
        char const* renamed;
        std::vector<std::string> fields; // after the path
    };
    // Orientation 6 swaps the sides, so 24 x 40 stored becomes 40 x 24 upright.
    Case const cases[] = {
        { "webp-exif-6.webp", "saved-from-a-browser.jpg", { "ok", "webp", "24", "40", "6", "40", "24", "none" } },
        { "gif-animated.gif", "renamed.png", { "ok", "gif", "40", "24", "1", "40", "24", "none" } },
        { "tiff-orientation-6.tif", "scanned.jpeg", { "ok", "tiff", "24", "40", "6", "40", "24", "none" } },
        { "heic-lossless.heic", "from-a-phone.JPG", { "ok", "heif", "40", "24", "1", "40", "24", "none" } },
        { "avif-irot-3.avif", "web.png", { "ok", "avif", "40", "24", "1", "40", "24", "sRGB (nclx 1/13/0)" } },
    };
    std::vector<std::string> paths;
    for (auto const& c : cases) {
        paths.push_back(folder.file(c.renamed));
        write_bytes(paths.back(), read_bytes(formats + c.fixture));
    }
    ProbeRun const run = run_probe(paths);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> expected { paths[i] };
        expected.insert(expected.end(), cases[i].fields.begin(), cases[i].fields.end());
        EXPECT_EQ(run.lines[i], expected) << cases[i].fixture;
    }
}

// The profile column: the embedded profile's description, or why it is ignored.
TEST(PhotoProbe, ShowsEachPhotosColourProfile)
{
    std::string const colour = std::string(NIJIORI_TEST_DATA_DIR) + "/colour/";
    ProbeRun const run = run_probe({ colour + "jpeg-display-p3.jpg", colour + "tiff-cmyk.tif",
        colour + "webp-grey-profile.webp", colour + "png-damaged-profile.png" });
    // A profile that is ignored does not make the photo a failure: the status stays 0.
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 4u);
    std::string const expected[] = { "Display P3", "Artifex CMYK SWOP Profile",
        "ignored: a grey profile for RGB pixels", "ignored: damaged profile (Too many tags (-1))" };
    for (size_t i = 0; i < std::size(expected); ++i) {
        // An "ok" line has nine fields and an error line three, so this guards the index 8 below.
        ASSERT_EQ(run.lines[i].size(), 9u) << i;
        EXPECT_EQ(run.lines[i][8], expected[i]);
    }
}

TEST(PhotoProbe, WritesTheTileThatGenerationPastes)
{
    TempDir out;
    std::string const turned = std::string(NIJIORI_CORPORA_DIR) + "/exif-orientation/Landscape_6.jpg";
    std::string const plain = std::string(NIJIORI_CORPORA_DIR) + "/pillow-images/hopper.bmp";
    std::string const tiny = std::string(NIJIORI_CORPORA_DIR) + "/pillow-images/orientation_rectangle.jpg";

    ProbeRun run = run_probe({ "--tile", "0.1", "--out", out.path(), turned, plain, tiny });
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 3u);
    // With --tile, the tile's width and height follow the nine usual fields.
    EXPECT_EQ(run.lines[0].size(), 11u);
    EXPECT_EQ(run.lines[0][9] + "x" + run.lines[0][10], "180x120") << "upright 1800 x 1200 at 0.1";
    EXPECT_EQ(run.lines[1][9] + "x" + run.lines[1][10], "12x12");
    EXPECT_EQ(run.lines[2].back(), "skipped") << "a 1 x 2 photo gives a 0 x 0 tile";
    // A tile's file is named by adding .png to the photo's whole name, suffix included.
    EXPECT_FALSE(std::filesystem::exists(out.file("orientation_rectangle.jpg.png")));

    // The span only borrows the bytes, so the string holding them has to live until decode_image
    // returns.
    auto decode_file = [](std::string const& path) {
        std::string bytes = read_bytes(path);
        return decode_image(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), path);
    };
    EXPECT_EQ(decode_file(out.file("Landscape_6.jpg.png")).raster.width(), 180);

    // At ratio 1 the tile is the upright photo itself.
    run = run_probe({ "--tile", "1", "--out", out.path(), turned });
    // This run writes to the same file name as the first. Had it failed, the comparison below
    // would read the 180 pixel wide tile left from before, so the test stops here.
    ASSERT_EQ(run.status, 0);
    DecodedImage original = decode_file(turned);
    // Only the raster is moved from; the orientation beside it can still be read.
    Raster upright = apply_orientation(std::move(original.raster), original.info.orientation);
    EXPECT_TRUE(same_pixels(decode_file(out.file("Landscape_6.jpg.png")).raster, upright));
}

TEST(PhotoProbe, ExitStatusAndErrors)
{
    TempDir folder;
    // The suffix says JPEG but the content is text, and the message expected is the one for an
    // unknown format.
    write_bytes(folder.file("note.jpg"), "just text");
    ProbeRun run = run_probe({ folder.file("note.jpg"), folder.file("missing.png") });
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0][1], "error");
    EXPECT_EQ(run.lines[0][2], folder.file("note.jpg") + ": " + nijiori::unknown_format_message());
    EXPECT_EQ(run.lines[1][1], "error");
    EXPECT_EQ(run_probe({}).status, 2);
    // The file named here is unreadable and would give 1 by itself, so 2 shows that the missing
    // option decides the status.
    EXPECT_EQ(run_probe({ "--tile", "0.5", folder.file("note.jpg") }).status, 2) << "--tile needs --out";
}

}
}
