#pragma once

// Little CMS's handles, owned. Only the colour room's own files include this header: the rest of
// the program never sees an lcms type.

#include <lcms2.h>

#include <memory>
#include <string>

namespace nijiori {

// A Little CMS context of our own, whose error messages are kept (the first one) rather than
// lost, so that a note can say why a profile was refused. Everything made in it (profiles,
// transforms) must be gone before it is.
class LcmsContext {
public:
    LcmsContext();
    ~LcmsContext();
    LcmsContext(LcmsContext const&) = delete;
    LcmsContext& operator=(LcmsContext const&) = delete;

    cmsContext get() const { return m_context; }
    // Little CMS's first error message since the context was made ("" when none).
    std::string const& first_error() const { return m_first_error; }
    // No more messages kept (Little CMS's own handler, which drops them): for a context whose
    // transform is about to be shared by threads, which must not write to it at once.
    void stop_keeping_errors();

private:
    static void keep_error(cmsContext context, cmsUInt32Number code, char const* text);

    std::string m_first_error;
    cmsContext m_context = nullptr;
};

struct CloseProfile {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using LcmsProfile = std::unique_ptr<void, CloseProfile>;

struct DeleteTransform {
    void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using LcmsTransform = std::unique_ptr<void, DeleteTransform>;

}
