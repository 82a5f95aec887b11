#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace nijiori {

// The one error type of the program. Its message is meant for a person: it names the
// file (where there is one) and what is wrong with it, e.g. "scan.bmp: truncated file".
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown where work stops because its result is no longer wanted (another photo failed).
class Cancelled : public Error {
public:
    Cancelled()
        : Error("cancelled")
    { }
};

// "name: what" — the usual way to report a fault in a named file.
[[noreturn]] inline void fail(std::string_view name, std::string_view what)
{
    std::string message;
    message.reserve(name.size() + what.size() + 2);
    message.append(name).append(": ").append(what);
    throw Error(message);
}

}
