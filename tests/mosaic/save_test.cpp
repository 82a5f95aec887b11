// Where saved mosaics go and what they are called.

#include "mosaic/save.h"

#include "imaging/error.h"
#include "support/fixtures.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace nijiori::test {
namespace {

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
    std::optional<std::string> saved;
};

TEST_F(HomeTest, TakenFromHomeOrElseFromTheAccount)
{
    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(home_directory(), "/somewhere/else");
    EXPECT_EQ(desktop_folder(), "/somewhere/else/Desktop");

    passwd const* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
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
    EXPECT_EQ(mosaic_file_name(local_time(2025, 3, 7, 14, 5, 9)), "20250307_140509.png");
    EXPECT_EQ(mosaic_file_name(local_time(1999, 12, 31, 0, 0, 0)), "19991231_000000.png");
}

}
}
