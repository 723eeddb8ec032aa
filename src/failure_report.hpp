// The one way the library reports a failure: a fixed line on standard error.
#ifndef KIRVANE_FAILURE_REPORT_HPP
#define KIRVANE_FAILURE_REPORT_HPP

#include <cstdarg>
#include <cstdio>

namespace Kirvane {

// Callers rely on these lines verbatim, so no prefix, level or errno text.
__attribute__((format(printf, 1, 2))) inline void ReportFailure(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

}  // namespace Kirvane

#endif  // KIRVANE_FAILURE_REPORT_HPP
