#pragma once

#include <tcl.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace nijiori {

// Owns one reference to a Tcl_Obj: takes it when built, drops it when destroyed.
class TclObj {
public:
    TclObj() = default;
    explicit TclObj(Tcl_Obj* obj)
        : m_obj(obj)
    {
        if (m_obj)
            Tcl_IncrRefCount(m_obj);
    }
    TclObj(std::string_view text)
        : TclObj(Tcl_NewStringObj(text.data(), Tcl_Size(text.size())))
    { }
    TclObj(char const* text)
        : TclObj(std::string_view(text))
    { }
    TclObj(std::string const& text)
        : TclObj(std::string_view(text))
    { }
    TclObj(int value)
        : TclObj(Tcl_NewIntObj(value))
    { }
    TclObj(double value)
        : TclObj(Tcl_NewDoubleObj(value))
    { }
    TclObj(TclObj const& other)
        : TclObj(other.m_obj)
    { }
    TclObj(TclObj&& other) noexcept
        : m_obj(std::exchange(other.m_obj, nullptr))
    { }
    TclObj& operator=(TclObj other) noexcept
    {
        std::swap(m_obj, other.m_obj);
        return *this;
    }
    ~TclObj()
    {
        if (m_obj)
            Tcl_DecrRefCount(m_obj);
    }

    Tcl_Obj* get() const { return m_obj; }
    std::string str() const;

private:
#if TCL_MAJOR_VERSION < 9
    using Tcl_Size = int;
#endif
    Tcl_Obj* m_obj = nullptr;
};

// Runs one Tcl command given as words (no parsing of the words, so a path with spaces or
// brackets stays one word). Returns the command's result; throws Error with Tcl's message
// when the command fails.
TclObj tcl_call(Tcl_Interp* interp, std::initializer_list<TclObj> words);

// Registers `name` as a Tcl command that calls `action`. Whatever the action throws is
// caught by run_action below; Tcl always gets TCL_OK.
using ActionFunction = void (*)(void* owner);
void register_action(
    Tcl_Interp* interp, std::string const& name, std::string_view action_name, void* owner, ActionFunction action);

// The one wrapper around every action and every bound event handler: an error that escapes
// ends that action only. It is written to standard error as "nijiori: <action>: <cause>",
// the interpreter's result is cleared and TCL_OK returned, so that the toolkit opens no
// error dialog and the event loop goes on.
template <typename Function>
int run_action(Tcl_Interp* interp, std::string_view action_name, Function&& function) noexcept;

void report_action_failure(Tcl_Interp* interp, std::string_view action_name, std::string_view cause) noexcept;

}

#include <exception>
#include <new>
#include <stdexcept>

namespace nijiori {

template <typename Function>
int run_action(Tcl_Interp* interp, std::string_view action_name, Function&& function) noexcept
{
    try {
        function();
        Tcl_ResetResult(interp);
    } catch (std::bad_alloc const&) {
        report_action_failure(interp, action_name, "out of memory");
    } catch (std::exception const& error) {
        report_action_failure(interp, action_name, error.what());
    } catch (...) {
        report_action_failure(interp, action_name, "unknown failure");
    }
    return TCL_OK;
}

}
