#pragma once

// Little CMS's handles, owned. Only the colour room's own files include this header: the rest of
// the program never sees an lcms type.

#include <lcms2.h>

#include <functional>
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

    // Shown each pipeline that a transform made in this context is about to be optimised from,
    // with the transform's pixel formats, as Little CMS's optimisation plug-ins are
    // (lcms2_plugin.h, cmsPluginOptimization); the plug-in optimises nothing, so the transform
    // is made exactly as without it. An empty observer stops the showing. False when Little CMS
    // does not take the plug-in: nothing is shown then.
    using PipelineObserver
        = std::function<void(cmsPipeline const* pipeline, cmsUInt32Number input_format, cmsUInt32Number output_format)>;
    bool observe_pipelines(PipelineObserver observer);

private:
    static void keep_error(cmsContext context, cmsUInt32Number code, char const* text);
    static cmsBool show_pipeline(cmsPipeline** pipeline, cmsUInt32Number intent, cmsUInt32Number* input_format,
        cmsUInt32Number* output_format, cmsUInt32Number* flags);

    std::string m_first_error;
    PipelineObserver m_pipeline_observer;
    bool m_observing = false;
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
