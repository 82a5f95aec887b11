// Which names of a folder are photos, and the listing of one folder level.

#include "mosaic/photo_folder.h"

#include "base/error.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace nijiori::test {
namespace {

// Pins down which names count as photos, by their ending alone, and that listing a folder applies
// this test to its direct entries and throws Error when the folder is missing.
TEST(PhotoNames, SuffixTestIgnoresCase)
{
    struct Case {
        char const* name;
        bool taken;
    };
    // The dot is part of the suffix and nothing need precede it: ".png" is taken, "png" is not.
    Case const cases[] = {
        { "A.JPG", true },
        { "b.Png", true },
        { "c.jpeg", true },
        { "d.BMP", true },
        { ".hidden.png", true },
        { "c.jpe", false },
        { "d.jpg.txt", false },
        { "png", false },
        { "x.gif", false },
        { "y.webp", false },
        { "z.tif", false },
        { ".png", true },
        { "jpg", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(has_photo_suffix(c.name), c.taken) << c.name;
}

TEST(PhotoNames, ListsOneLevelNamesOnly)
{
    TempDir folder;
    for (auto name : { "A.JPG", "b.Png", "c.jpe", "notes.txt" })
        write_bytes(folder.file(name), "x");
    // A folder with a photo's name is listed too, since entries are chosen by name and not by
    // type.
    std::filesystem::create_directory(folder.file("album.jpg"));
    std::filesystem::create_directory(folder.file("sub"));
    write_bytes(folder.file("sub/deep.png"), "x");
    auto names = list_photo_names(folder.path());
    // Sorted so that the comparison does not depend on the order of the listing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "A.JPG", "album.jpg", "b.Png" }));
    EXPECT_THROW(list_photo_names(folder.file("missing")), Error);
}

}
}
