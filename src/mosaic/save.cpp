/*
 * Writes a finished mosaic as a PNG named after local time. save_mosaic settles the name and
 * folder, refreshes the memory budget, then gives write_new_file a callback that runs the PNG
 * writer into the sink it receives. The home directory is looked up only when the options name no
 * folder.
 */
#include "mosaic/save.h"

#include "base/error.h"
#include "formats/png/png_writer.h"
#include "memory/memory_budget.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace nijiori {

std::string home_directory()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return home;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    for (;;) {
        int result = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry's strings did not fit. Starting from 16384, six doublings reach
        // 1048576 bytes; a further ERANGE ends the loop with `found` null.
        if (result == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (!found || !found->pw_dir || !*found->pw_dir)
        throw Error("cannot find the home directory: HOME is not set and the account has none");
    // pw_dir points into `buffer`, so the path is copied into the returned string before the
    // buffer goes.
    return found->pw_dir;
}

std::string desktop_folder()
{
    std::string home = home_directory();
    // back() needs a non-empty string, which home_directory() ensures by rejecting empty paths.
    if (home.back() != '/')
        home += '/';
    return home + "Desktop";
}

std::string mosaic_file_name(std::time_t when)
{
    std::tm local {};
    if (!localtime_r(&when, &local))
        throw Error("cannot convert the time to local time");
    char text[64];
    // Names resolve to one second, so two saves within the same second ask for the same name.
    size_t length = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S.png", &local);
    if (length == 0)
        throw Error("cannot format the time");
    return std::string(text, length);
}

std::string save_mosaic(Raster const& mosaic, std::time_t now, SaveOptions const& options)
{
    if (mosaic.empty())
        throw Error("the mosaic is empty (" + std::to_string(mosaic.width()) + " x " + std::to_string(mosaic.height())
            + "); there is nothing to save");
    std::string const name = mosaic_file_name(now);
    std::string const folder = options.folder.empty() ? desktop_folder() : options.folder;

    // A save is an action of its own: the budget measures what the system has now.
    memory_budget().refresh();
    PngWriteOptions png;
    png.threads = options.threads;
    PngWriter const writer(mosaic, std::move(png), name);
    return write_new_file(
        folder, name, [&](ByteSink const& out) { writer.write(out); }, options.first_method);
}

}
