/*
 * assertion.cpp - giving up on an impossible state: the "System Unstable"
 * lines in the log, a notice on standard output, then the orderly stop with
 * a failure status.
 */
#include "assertion.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "shutdown.h"

static const int ASSERTION_EXIT_STATUS = 1;

/* Set while this thread reports an assertion: logging itself may fail an
 * allocation, and that must not report again in a loop. */
static thread_local bool assertion_in_progress = false;

static std::string assertion_source(const char *file);
[[noreturn]] static void assertion_stop(const char *file, int line, const char *func,
                                        const size_t *size);

/*---------------------------------------------------------- entries ---*/
void
assertion_fail(const char *file, int line, const char *func)
{
    assertion_stop(file, line, func, nullptr);
}

void
assertion_alloc_fail(const char *file, int line, const char *func, size_t size)
{
    assertion_stop(file, line, func, &size);
}

/* assertion_source_name() - the name an assertion shows for <file>. */
std::string
assertion_source_name(const char *file)
{
    return assertion_source(file);
}

/*--------------------------------------------------------- helpers ---*/
/* Shows "/build/x/src/log.cpp" as "src/log" and "modules/icap/icap.cpp" as
 * "modules/icap/icap": from the last "src/" or "modules/" directory, without
 * the extension. A path with neither keeps its full form minus extension. */
static std::string
assertion_source(const char *file)
{
    if (file == nullptr)
        return "";
    std::string path(file);
    size_t start = 0;
    for (size_t i = path.size(); i-- > 0;) {
        bool is_component = i == 0 || path[i - 1] == '/';
        if (is_component &&
            (path.compare(i, 4, "src/") == 0 || path.compare(i, 8, "modules/") == 0)) {
            start = i;
            break;
        }
    }
    std::string shown = path.substr(start);
    size_t slash = shown.rfind('/');
    size_t dot = shown.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        shown.erase(dot);
    return shown;
}

static void
assertion_stop(const char *file, int line, const char *func, const size_t *size)
{
    if (!assertion_in_progress) {
        assertion_in_progress = true;
        std::string shown = assertion_source(file);
        putlog(0, "System Unstable: Please Restart");
        putlog(0, "ASSERTION: %s:%d in function %s", shown.c_str(), line,
               func != nullptr ? func : "?");
        if (size != nullptr)
            putlog(0, "Failed to allocate %zu bytes of memory", *size);
        printf("\nSystem Unstable: Please Restart\n");
    }
    /* An assertion must never look like a clean exit to whoever watches the
     * process. */
    sigterm_status(ASSERTION_EXIT_STATUS);
}
