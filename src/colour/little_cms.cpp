/*
 * Ties a Little CMS context to a C++ owner and routes the library's C callbacks back to it. The
 * constructor hands over `this` as the context's user data, and both static callbacks cast it back
 * to reach the members, so the object must keep its address while the context lives.
 */
#include "colour/little_cms.h"

#include <lcms2_plugin.h>

#include <new>

namespace nijiori {

LcmsContext::LcmsContext()
    : m_context(cmsCreateContext(nullptr, this))
{
    if (!m_context)
        throw std::bad_alloc();
    cmsSetLogErrorHandlerTHR(m_context, keep_error);
}

LcmsContext::~LcmsContext()
{
    cmsDeleteContext(m_context);
}

void LcmsContext::stop_keeping_errors()
{
    cmsSetLogErrorHandlerTHR(m_context, nullptr);
}

void LcmsContext::keep_error(cmsContext context, cmsUInt32Number, char const* text)
{
    auto* self = static_cast<LcmsContext*>(cmsGetContextUserData(context));
    if (self && self->m_first_error.empty() && text)
        self->m_first_error = text;
}

bool LcmsContext::observe_pipelines(PipelineObserver observer)
{
    // Registered once, in this context alone; Little CMS keeps the plug-in's address.
    static cmsPluginOptimization plugin = {
        { cmsPluginMagicNumber, 2000, cmsPluginOptimizationSig, nullptr },
        show_pipeline,
    };
    // The plug-in is registered on the first successful call; later calls only replace the
    // observer. After a refusal m_observing stays false, so the next call tries again.
    if (!m_observing && !cmsPluginTHR(m_context, &plugin))
        return false;
    m_observing = true;
    m_pipeline_observer = std::move(observer);
    return true;
}

cmsBool LcmsContext::show_pipeline(cmsPipeline** pipeline, cmsUInt32Number, cmsUInt32Number* input_format,
    cmsUInt32Number* output_format, cmsUInt32Number*)
{
    auto* self = static_cast<LcmsContext*>(cmsGetContextUserData(cmsGetPipelineContextID(*pipeline)));
    if (self && self->m_pipeline_observer)
        self->m_pipeline_observer(*pipeline, *input_format, *output_format);
    return FALSE; // optimised as without the plug-in
}

}
