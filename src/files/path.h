#pragma once

#include <string>

namespace nijiori {

// folder + "/" + name, without doubling a trailing separator.
std::string join_path(std::string const& folder, std::string const& name);

}
