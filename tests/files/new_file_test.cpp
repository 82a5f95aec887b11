// Writing a new file: every way of naming it, never replacing, nothing left behind.

#include "files/new_file.h"

#include "base/error.h"
#include "formats/png/png_writer.h"
#include "mosaic/save.h"
#include "support/fixtures.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nijiori::test {
namespace {

std::string as_text(std::vector<uint8_t> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The mask can only be read by setting it, so it is cleared for a moment and put back. It belongs
// to the whole process: a file created by another thread between the two calls would get its mode
// unmasked.
mode_t current_umask()
{
    mode_t const mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Makes every write past `bytes` of a regular file fail with EFBIG (the signal that would
// come with it ignored), as a full disk makes writes fail.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
    // process and an oversized write would then kill the test run instead of returning EFBIG.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        // Only the soft limit is lowered. The hard limit keeps its saved value, which lets the
        // destructor raise the soft one again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_signal);
    }
    // A copy would restore the limit and the handler a second time, possibly while another limit
    // is in force.
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;

private:
    rlimit m_saved {};
    void (*m_signal)(int) = nullptr;
};

struct MethodCase {
    char const* name;
    SaveMethod method;
};

// The SaveMethods tests run once for each row, so a method without a row here is not exercised by
// them.
MethodCase const METHOD_CASES[] = {
    { "anonymous_link", SaveMethod::AnonymousLink },
    { "temporary_link", SaveMethod::TemporaryLink },
    { "temporary_rename", SaveMethod::TemporaryRename },
    { "exclusive_create", SaveMethod::ExclusiveCreate },
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the raw bytes
// of the struct.
void PrintTo(MethodCase const& c, std::ostream* out)
{
    *out << c.name;
}

class SaveMethods : public testing::TestWithParam<MethodCase> { };

TEST_P(SaveMethods, SavesANewFileBesideAPersonsOwn)
{
    TempDir folder;
    Raster const mosaic = noise_raster(300, 200, 3);
    std::string const png = as_text(encode_png(mosaic, 1));
    std::time_t const when = local_time(2025, 3, 7, 14, 5, 9);
    SaveOptions options;
    options.folder = folder.path();
    options.first_method = GetParam().method;
    options.threads.count = 2;

    EXPECT_EQ(save_mosaic(mosaic, when, options), "20250307_140509.png");
    // Taking the _2 name between the two saves forces the second one to step over a file it did
    // not create, giving _3.
    write_bytes(folder.file("20250307_140509_2.png"), "the person's own file");
    EXPECT_EQ(save_mosaic(mosaic, when, options), "20250307_140509_3.png");

    // Comparing the full listing also catches a temporary file left in the folder after a
    // successful save.
    EXPECT_EQ(entries(folder.path()),
        (std::vector<std::string> { "20250307_140509.png", "20250307_140509_2.png", "20250307_140509_3.png" }));
    EXPECT_EQ(read_bytes(folder.file("20250307_140509_2.png")), "the person's own file");
    for (char const* saved : { "20250307_140509.png", "20250307_140509_3.png" }) {
        // The comparison is made inside EXPECT_TRUE so that a mismatch prints the file name and
        // not two whole PNGs.
        EXPECT_TRUE(read_bytes(folder.file(saved)) == png) << saved;
        // Readable by others as any file the person makes, whichever way it got its name.
        struct stat status { };
        ASSERT_EQ(::stat(folder.file(saved).c_str(), &status), 0);
        // With a umask of 022 this expects 0644, with 077 it expects 0600.
        EXPECT_EQ(status.st_mode & 0777, 0644 & ~current_umask()) << saved;
    }
}

// Writes `content` as "a.png" into `folder`, which holds the person's own "a.png", expecting
// an Error whose message starts with `report` and the folder left as it was.
void expect_nothing_left_behind(
    TempDir const& folder, SaveMethod method, char const* what, FileContent const& content, std::string const& report)
{
    // ADD_FAILURE does not return, so the folder is checked even when the write wrongly succeeds.
    try {
        std::string const written = write_new_file(folder.path(), "a.png", content, method);
        ADD_FAILURE() << what << ": wrote " << written;
    } catch (Error const& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with(report)) << what << ": " << error.what();
    }
    EXPECT_EQ(entries(folder.path()), std::vector<std::string> { "a.png" }) << what;
    EXPECT_EQ(read_bytes(folder.file("a.png")), "mine") << what;
}

TEST_P(SaveMethods, AFailureLeavesNothingBehind)
{
    TempDir folder;
    write_bytes(folder.file("a.png"), "mine");
    std::string const content(5000, 'x');
    struct Case {
        char const* what;
        FileContent content;
        // In the second case this is the folder's path plus "/a", a prefix that fits both a.png
        // and a_2.png.
        std::string expected_report; // the start of the Error's message
    };
    Case const cases[] = {
        { "the content fails part-way",
            [&](ByteSink const& out) {
                // 3000 of the 5000 bytes are handed over first, so the failure comes after output
                // has begun.
                out(std::span(reinterpret_cast<uint8_t const*>(content.data()), 3000));
                throw Error("encoder failed");
            },
            "encoder failed" },
        { "the system refuses a write",
            [&](ByteSink const& out) {
                // The limit lives only inside the callback and is lifted even when `out` throws,
                // so the checks that follow run without it.
                FileSizeLimit limit(1000);
                out(std::span(reinterpret_cast<uint8_t const*>(content.data()), content.size()));
            },
            folder.path() + "/a" },
    };
    for (auto const& c : cases)
        expect_nothing_left_behind(folder, GetParam().method, c.what, c.content, c.expected_report);
}

TEST_P(SaveMethods, AReadOnlyFolderIsRefusedAndLeftAsItWas)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder";
    TempDir folder;
    write_bytes(folder.file("a.png"), "mine");
    std::string const content(5000, 'x');
    // The last resort creates the final name itself ("a.png" is taken: a_2.png), so its
    // refusal names that file; the others are refused their folder.
    std::string const refused
        = GetParam().method == SaveMethod::ExclusiveCreate ? folder.file("a_2.png") : folder.path();
    ::chmod(folder.path().c_str(), 0500);
    // Mode 0500 still allows listing the folder and opening its files, which the helper's checks
    // need. The colon after the path makes the match exact, since a folder's path is also the
    // start of every path inside it.
    expect_nothing_left_behind(
        folder, GetParam().method, "the folder is read-only",
        [&](ByteSink const& out) { out(std::span(reinterpret_cast<uint8_t const*>(content.data()), content.size())); },
        refused + ": ");
    ::chmod(folder.path().c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(EachMethod, SaveMethods, testing::ValuesIn(METHOD_CASES),
    [](testing::TestParamInfo<MethodCase> const& info) { return std::string(info.param.name); });

TEST(WriteNewFile, NumbersTheNameBeforeItsSuffix)
{
    struct Case {
        char const* name;
        char const* second;
    };
    // The number goes before the last dot, or at the end when there is no dot or the only one
    // leads the name.
    Case const cases[] = { { "a.png", "a_2.png" }, { "README", "README_2" }, { ".hidden", ".hidden_2" } };
    for (auto const& c : cases) {
        TempDir folder;
        write_bytes(folder.file(c.name), "mine");
        EXPECT_EQ(write_new_file(folder.path(), c.name, [](ByteSink const& out) { out(std::span<uint8_t const>()); }),
            c.second)
            << c.name;
    }
}

}
}
