#pragma once

#include <tcl.h>

#include <cstdint>
#include <string>

namespace nijiori {

// The settings panel's numbers, read from the global Tcl variables behind its entries, in
// Tcl's own number forms. Whether a number makes a sensible canvas or ratio is not judged
// here: the generation refuses what it cannot make, with its own report.

// Reads a size as Tcl reads an integer (so 010 is 8 and 0x780 is 1920); a text that is no
// integer but a floating-point number is truncated toward zero (1920.9 is 1920, 1e3 is
// 1000). Infinite values and values beyond the 64-bit range are refused, never converted
// blindly. Throws Error with Tcl's message for an unset variable or a text that is no number.
int64_t read_integer_setting(Tcl_Interp* interp, std::string const& variable);

// Reads a ratio as Tcl reads a floating-point number. Throws Error with Tcl's message for an
// unset variable or a text that is no number.
double read_real_setting(Tcl_Interp* interp, std::string const& variable);

}
