// Where saved mosaics go and what they are called.

#include "mosaic/save.h"

#include "imaging/error.h"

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
    std::tm when {};
    when.tm_year = 2025 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 7;
    when.tm_hour = 14;
    when.tm_min = 5;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    EXPECT_EQ(mosaic_file_name(std::mktime(&when)), "20250307_140509.png");
}

}
}
