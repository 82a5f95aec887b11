/*
 * Lists a folder by reading its entries one by one and keeping those whose names pass the suffix
 * test; no entry is opened or checked for its type.
 */
#include "mosaic/photo_folder.h"

#include "base/error.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>

namespace nijiori {

bool has_photo_suffix(std::string_view name)
{
    static constexpr std::string_view suffixes[] = { ".png", ".jpg", ".jpeg", ".bmp" };
    for (auto suffix : suffixes) {
        // On a shorter name the subtraction below would wrap around and substr would throw.
        if (name.size() < suffix.size())
            continue;
        auto tail = name.substr(name.size() - suffix.size());
        // Only the name's side is lowered, so the table's suffixes must be lower case.
        bool same = std::equal(tail.begin(), tail.end(), suffix.begin(),
            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
        if (same)
            return true;
    }
    return false;
}

std::vector<std::string> list_photo_names(std::string const& folder)
{
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory)
        fail(folder, std::strerror(errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        dirent* entry = ::readdir(directory.get());
        if (!entry) {
            if (errno != 0)
                fail(folder, std::strerror(errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (has_photo_suffix(name))
            names.emplace_back(name);
    }
    return names;
}

}
