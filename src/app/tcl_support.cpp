/*
 * Wraps Tcl's C interface in C++ values and exceptions, in both directions. Calls into Tcl go
 * through tcl_call, which turns a failed command into an Error. Calls from Tcl arrive at
 * action_trampoline, which finds its ActionBinding in the client data and runs the action inside
 * run_action, so that no exception crosses Tcl's C frames.
 */
#include "app/tcl_support.h"

#include "base/error.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace nijiori {

std::string TclObj::str() const
{
    if (!m_obj)
        return {};
    int length = 0;
    char const* text = Tcl_GetStringFromObj(m_obj, &length);
    return std::string(text, size_t(length));
}

TclObj tcl_call(Tcl_Interp* interp, std::initializer_list<TclObj> words)
{
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    // objv only borrows its pointers: the references held by words keep the objects alive during
    // the call.
    for (auto const& word : words)
        objv.push_back(word.get());
    if (Tcl_EvalObjv(interp, int(objv.size()), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK) {
        // Copied first, because resetting the result discards the text it points to.
        std::string message = Tcl_GetStringResult(interp);
        Tcl_ResetResult(interp);
        throw Error(message);
    }
    return TclObj(Tcl_GetObjResult(interp));
}

void report_action_failure(Tcl_Interp* interp, std::string_view action_name, std::string_view cause) noexcept
{
    std::fprintf(
        stderr, "nijiori: %.*s: %.*s\n", int(action_name.size()), action_name.data(), int(cause.size()), cause.data());
    std::fflush(stderr);
    Tcl_ResetResult(interp);
}

namespace {

// owner is a plain pointer and must stay valid while the command can run; action_name is a copy,
// as register_action receives only a view.
struct ActionBinding {
    std::string action_name;
    void* owner;
    ActionFunction action;
};

int action_trampoline(ClientData client_data, Tcl_Interp* interp, int, Tcl_Obj* const[])
{
    auto* binding = static_cast<ActionBinding*>(client_data);
    return run_action(interp, binding->action_name, [&] { binding->action(binding->owner); });
}

void delete_binding(ClientData client_data)
{
    std::unique_ptr<ActionBinding>(static_cast<ActionBinding*>(client_data)).reset();
}

}

void register_action(
    Tcl_Interp* interp, std::string const& name, std::string_view action_name, void* owner, ActionFunction action)
{
    // Ownership of the binding passes to Tcl, which frees it through delete_binding when
    // the command is deleted (with the interpreter at the latest).
    auto binding = std::make_unique<ActionBinding>(ActionBinding { std::string(action_name), owner, action });
    Tcl_CreateObjCommand(interp, name.c_str(), action_trampoline, binding.release(), delete_binding);
}

}
