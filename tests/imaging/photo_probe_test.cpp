// photo-probe over the whole corpus: it never crashes, and what it says agrees with the
// manifest except where our decoders judge a file differently on purpose (each such file is
// explained in the decoder's own tests).

#include "imaging/decode.h"
#include "imaging/orientation.h"
#include "support/fixtures.h"
#include "support/manifest.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace nijiori::test {
namespace {

// What one run of the program left behind: its exit status and its standard output, already split
// up.
struct ProbeRun {
    // Stays -1 when the command could not be started, and is set to -1 when it did not exit
    // normally, so it cannot be mistaken for an exit status.
    int status = -1;
    std::vector<std::vector<std::string>> lines; // tab-separated fields
};

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string const& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs the program through a shell with each argument quoted, waits for it and splits its output
// into lines and fields. Only standard output is captured; anything on standard error goes
// wherever the test's own does.
ProbeRun run_probe(std::vector<std::string> const& arguments)
{
    std::string command = shell_quote(NIJIORI_PHOTO_PROBE);
    for (auto const& argument : arguments)
        command += " " + shell_quote(argument);
    ProbeRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::string output;
    char buffer[4096];
    // Reads until the pipe is at its end before closing it, since closing early could cut the
    // program off in the middle of its output.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int const status = ::pclose(pipe);
    // The status is the shell's. A program killed by a signal may thus appear as a shell status
    // above 128 instead of -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        std::vector<std::string> fields;
        std::istringstream fields_stream(line);
        // Empty fields in the middle are kept, but an empty one after a last tab is dropped: "a",
        // tab, tab, "b" gives three fields, while "a", tab gives one.
        for (std::string field; std::getline(fields_stream, field, '\t');)
            fields.push_back(field);
        run.lines.push_back(fields);
    }
    return run;
}

// Files whose verdict differs from the manifest's reference decoder, by design.
std::set<std::string> const DECODED_THOUGH_MANIFEST_REJECTS = {
    // BMP variants our decoder reads (odd bit-field layouts, 2-bit palettes, OS/2 2.x
    // headers of 16 bytes, RLE24, 52/56-byte headers, an oversized palette).
    "bmpsuite/b/rgb16-880.bmp", "bmpsuite/g/rgb32bf.bmp", "bmpsuite/q/pal2.bmp", "bmpsuite/q/pal2color.bmp",
    "bmpsuite/q/pal8os2v2-16.bmp", "bmpsuite/q/pal8oversizepal.bmp", "bmpsuite/q/rgb16-231.bmp",
    "bmpsuite/q/rgb16-3103.bmp", "bmpsuite/q/rgb24rle24.bmp", "bmpsuite/q/rgb32-111110.bmp",
    "bmpsuite/q/rgb32-7187.bmp", "bmpsuite/q/rgb32h52.bmp", "bmpsuite/q/rgba16-1924.bmp",
    "bmpsuite/q/rgba16-4444.bmp", "bmpsuite/q/rgba32-1010102.bmp", "bmpsuite/q/rgba32-2.bmp",
    "bmpsuite/q/rgba32-61754.bmp", "bmpsuite/q/rgba32-81284.bmp", "bmpsuite/q/rgba32abf.bmp",
    "bmpsuite/q/rgba32h56.bmp",
    // Sound pixels behind oversized text, a broken ancillary chunk, or broken EXIF.
    "pillow-images/png_decompression_dos.png", "pillow-images/unknown_compression_method.png",
    "pillow-images/truncated_exif_dpi.jpg",
};
// The opposite exceptions: the manifest has a decoded image for these, while our decoder must
// report an error.
std::set<std::string> const REJECTED_THOUGH_MANIFEST_DECODES = {
    "pngsuite/xcsn0g01.png", // a critical chunk with a wrong CRC
};

TEST(PhotoProbe, AgreesWithTheManifestOverTheWholeCorpus)
{
    auto const rows = read_manifest();
    std::vector<std::string> files;
    for (auto const& row : rows)
        files.push_back(row.full_path());
    // All files go through a single process, so a crash on one loses the lines of those after it
    // and the line count gives it away.
    ProbeRun const run = run_probe(files);
    EXPECT_EQ(run.status, 1) << "some corpus files are corrupt on purpose";
    ASSERT_EQ(run.lines.size(), rows.size()) << "one line per file, and no crash";

    for (size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        auto const& fields = run.lines[i];
        // Both branches below read the third field, so a shorter line has to end the test here.
        ASSERT_GE(fields.size(), 3u) << row.path;
        EXPECT_EQ(fields[0], row.full_path());
        // Each exception set is consulted for one manifest verdict only. A path listed in the set
        // that does not match its verdict has no effect.
        bool const expect_decode = row.decode ? !REJECTED_THOUGH_MANIFEST_DECODES.contains(row.path) : DECODED_THOUGH_MANIFEST_REJECTS.contains(row.path);
        if (!expect_decode) {
            EXPECT_EQ(fields[1], "error") << row.path;
            EXPECT_NE(fields[2].find(row.full_path()), std::string::npos) << "the message names the file: " << fields[2];
            continue;
        }
        ASSERT_EQ(fields[1], "ok") << row.path << ": " << fields[2];
        ASSERT_EQ(fields.size(), 8u) << row.path;
        EXPECT_EQ(fields[2], row.format == "PNG" ? "png" : row.format == "JPEG" ? "jpeg" : "bmp") << row.path;
        if (!row.decode)
            continue; // no reference size for these
        EXPECT_EQ(fields[6] + "x" + fields[7], std::to_string(row.width) + "x" + std::to_string(row.height)) << row.path;
        // A missing tag, 0, 1 and anything above 8 all count as 1, the stored position. The
        // optional is tested before it is read.
        uint32_t const applied = row.orientation && *row.orientation >= 2 && *row.orientation <= 8 ? *row.orientation : 1;
        EXPECT_EQ(fields[5], std::to_string(applied)) << row.path;
        bool const swapped = applied >= 5;
        // Orientations 5 to 8 exchange the sides between the two size pairs: with orientation 6, a
        // last pair of 1800 and 1200 needs a first pair of 1200 and 1800.
        EXPECT_EQ(fields[3] + "x" + fields[4], swapped ? fields[7] + "x" + fields[6] : fields[6] + "x" + fields[7]) << row.path;
    }
}

TEST(PhotoProbe, WritesTheTileThatGenerationPastes)
{
    TempDir out;
    std::string const turned = std::string(NIJIORI_CORPORA_DIR) + "/exif-orientation/Landscape_6.jpg";
    std::string const plain = std::string(NIJIORI_CORPORA_DIR) + "/pillow-images/hopper.bmp";
    std::string const tiny = std::string(NIJIORI_CORPORA_DIR) + "/pillow-images/orientation_rectangle.jpg";

    // The tile options add the tile's width and height as fields 8 and 9. A skipped tile is no
    // failure, so the status stays 0.
    ProbeRun run = run_probe({ "--tile", "0.1", "--out", out.path(), turned, plain, tiny });
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0].size(), 10u);
    EXPECT_EQ(run.lines[0][8] + "x" + run.lines[0][9], "180x120") << "upright 1800 x 1200 at 0.1";
    EXPECT_EQ(run.lines[1][8] + "x" + run.lines[1][9], "12x12");
    EXPECT_EQ(run.lines[2].back(), "skipped") << "a 1 x 2 photo gives a 0 x 0 tile";
    EXPECT_FALSE(std::filesystem::exists(out.file("orientation_rectangle.jpg.png")));

    // The span only views the local string, which is gone once the lambda returns.
    auto decode_file = [](std::string const& path) {
        std::string bytes = read_bytes(path);
        return decode_image(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), path);
    };
    // Must be checked before the next run, which writes to the same file name in the same folder.
    EXPECT_EQ(decode_file(out.file("Landscape_6.jpg.png")).raster.width(), 180);

    // At ratio 1 the tile is the upright photo itself.
    run = run_probe({ "--tile", "1", "--out", out.path(), turned });
    ASSERT_EQ(run.status, 0);
    DecodedImage original = decode_file(turned);
    // Only the raster is moved from; the orientation lives in the separate info and can still be
    // read.
    Raster upright = apply_orientation(std::move(original.raster), original.info.orientation);
    EXPECT_TRUE(same_pixels(decode_file(out.file("Landscape_6.jpg.png")).raster, upright));
}

// Status 1 means that some file failed, and 2 that the command line itself was unusable. A failing
// file does not stop the run: the missing one after it still gets its line.
TEST(PhotoProbe, ExitStatusAndErrors)
{
    TempDir folder;
    write_bytes(folder.file("note.jpg"), "just text");
    ProbeRun run = run_probe({ folder.file("note.jpg"), folder.file("missing.png") });
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0][1], "error");
    EXPECT_EQ(run.lines[0][2], folder.file("note.jpg") + ": not a PNG, JPEG or BMP file");
    EXPECT_EQ(run.lines[1][1], "error");
    EXPECT_EQ(run_probe({}).status, 2);
    EXPECT_EQ(run_probe({ "--tile", "0.5", folder.file("note.jpg") }).status, 2) << "--tile needs --out";
}

}
}
