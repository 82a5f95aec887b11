#include "app/number_settings.h"

#include "app/tcl_support.h"
#include "base/error.h"

#include <cmath>

namespace nijiori {

namespace {

// The current text of a setting's variable, as a Tcl value.
TclObj setting_value(Tcl_Interp* interp, std::string const& variable)
{
    Tcl_Obj* value = Tcl_GetVar2Ex(interp, variable.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!value) {
        std::string message = Tcl_GetStringResult(interp);
        Tcl_ResetResult(interp);
        throw Error(message);
    }
    return TclObj(value);
}

// The value as Tcl reads a floating-point number; Tcl's message when it cannot.
double read_real(Tcl_Interp* interp, TclObj const& value)
{
    double number = 0;
    if (Tcl_GetDoubleFromObj(interp, value.get(), &number) != TCL_OK) {
        std::string message = Tcl_GetStringResult(interp);
        Tcl_ResetResult(interp);
        throw Error(message);
    }
    return number;
}

}

int64_t read_integer_setting(Tcl_Interp* interp, std::string const& variable)
{
    TclObj const value = setting_value(interp, variable);
    Tcl_WideInt integer = 0;
    if (Tcl_GetWideIntFromObj(nullptr, value.get(), &integer) == TCL_OK)
        return integer;
    double const number = read_real(interp, value);
    // 2^63 is the first double beyond the range; every double below it converts exactly.
    if (!std::isfinite(number) || std::fabs(number) >= 9223372036854775808.0)
        throw Error("size \"" + value.str() + "\" is too large");
    return int64_t(std::trunc(number));
}

double read_real_setting(Tcl_Interp* interp, std::string const& variable)
{
    return read_real(interp, setting_value(interp, variable));
}

}
