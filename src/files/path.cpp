/*
 * Joins folder and name; an empty folder yields the name alone.
 */
#include "files/path.h"

namespace nijiori {

std::string join_path(std::string const& folder, std::string const& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

}
