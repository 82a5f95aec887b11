#include "colour/little_cms.h"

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

}
