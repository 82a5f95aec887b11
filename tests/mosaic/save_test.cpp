// Where saved mosaics go and what they are called.

#include "mosaic/save.h"

#include "base/error.h"
#include "formats/png/png_writer.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace nijiori::test {
namespace {

// Checks where mosaics are saved, how their names are built from a local time, and how save_mosaic
// behaves when memory or threads run out. The HOME tests change the environment of the whole
// process, so the fixture records the variable before each test and puts it back afterwards. The
// save tests each write into a temporary folder of their own and judge the result by what is found
// there.
class HomeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (char const* home = std::getenv("HOME"))
            saved = home;
    }
    void TearDown() override
    {
        if (saved)
            ::setenv("HOME", saved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // Empty means HOME was unset, which differs from a HOME set to an empty string; TearDown
    // restores either state.
    std::optional<std::string> saved;
};

TEST_F(HomeTest, TakenFromHomeOrElseFromTheAccount)
{
    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(home_directory(), "/somewhere/else");
    EXPECT_EQ(desktop_folder(), "/somewhere/else/Desktop");

    passwd const* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    // Copied because a later password lookup may overwrite the storage that getpwuid returns.
    std::string const account_home = account->pw_dir;
    for (bool empty : { false, true }) {
        if (empty)
            ::setenv("HOME", "", 1);
        else
            ::unsetenv("HOME");
        EXPECT_EQ(home_directory(), account_home) << (empty ? "HOME empty" : "HOME unset");
    }
}

TEST(FileName, LocalTimeInTheSavedFormat)
{
    // Single digits are padded, so 7 March at 14:05:09 gives 20250307_140509.
    EXPECT_EQ(mosaic_file_name(local_time(2025, 3, 7, 14, 5, 9)), "20250307_140509.png");
    EXPECT_EQ(mosaic_file_name(local_time(1999, 12, 31, 0, 0, 0)), "19991231_000000.png");
}

std::string as_text(std::vector<uint8_t> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(SaveMosaic, ShortOfMemoryFailsBeforeWritingAnything)
{
    TempDir folder;
    // Made before the budget shrinks: 1000 x 700 pixels of three bytes are 2,100,000 bytes, far
    // more than 256 KiB.
    Raster const mosaic = noise_raster(1000, 700, 5);
    SaveOptions options;
    options.folder = folder.path();
    // Less than one encoding thread needs: zlib's state alone takes 264 KiB.
    ScopedMemoryBudget short_of_memory(uint64_t(256) << 10);
    try {
        save_mosaic(mosaic, local_time(2025, 3, 7, 14, 5, 9), options);
        ADD_FAILURE() << "saved";
    } catch (Error const& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("20250307_140509.png: needs ")) << error.what();
    }
    EXPECT_TRUE(entries(folder.path()).empty());
}

// Where the system refuses every thread, the calling thread writes the file alone, even
// when it was to wait for the others.
TEST(SaveMosaic, GoesOnWhenNoThreadCanStart)
{
    TempDir folder;
    Raster const mosaic = noise_raster(700, 600, 9); // twenty bands
    SaveOptions options;
    options.folder = folder.path();
    options.threads.count = 2;
    options.threads.while_waiting = [] {};
    int refused = 0;
    options.threads.start_thread = [&](std::function<void()>) -> std::jthread {
        ++refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    std::string const written = save_mosaic(mosaic, local_time(2025, 3, 7, 14, 5, 9), options);
    // Shows that a thread was really asked for; without this, a save that never tried one would
    // pass too.
    EXPECT_GE(refused, 1);
    EXPECT_TRUE(read_bytes(folder.file(written)) == as_text(encode_png(mosaic, 1)));
}

}
}
