/*
 * assertion.h - the one way the proxy gives up on an impossible state: the
 * "System Unstable" lines in the log, a notice on standard output, then the
 * orderly stop. For our own bugs only, never for outside input.
 */
#pragma once

#include <cstddef>
#include <string>

/* Logs "ASSERTION: <file>:<line> in function <func>" (file shown as
 * "src/<module>" without its extension) and stops the process. */
[[noreturn]] void assertion_fail(const char *file, int line, const char *func);

/* The same, for a failed allocation of <size> bytes. */
[[noreturn]] void assertion_alloc_fail(const char *file, int line, const char *func, size_t size);

/* The source name an assertion shows for <file> (a __FILE__ value). */
std::string assertion_source_name(const char *file);

#define PELM_ASSERT(cond)                                       \
    do {                                                        \
        if (!(cond))                                            \
            assertion_fail(__FILE__, __LINE__, __func__);       \
    } while (0)

/* For a check whose function name in the log is fixed by contract. */
#define PELM_ASSERT_IN(cond, funcname)                          \
    do {                                                        \
        if (!(cond))                                            \
            assertion_fail(__FILE__, __LINE__, funcname);       \
    } while (0)
