/*
 * mem.cpp - allocation helpers: zero-filled memory, and a failed or empty
 * allocation stops the process through the assertion convention.
 */
#include "mem.h"

#include <cstdlib>
#include <cstring>

#include "assertion.h"

/*------------------------------------------------------ allocation ---*/
void *
xmalloc_at(size_t size, const char *file, int line, const char *func)
{
    /* A size of 0 is always a caller's arithmetic gone wrong. */
    if (size == 0)
        assertion_alloc_fail(file, line, func, size);
    void *ptr = calloc(1, size);
    if (ptr == nullptr)
        assertion_alloc_fail(file, line, func, size);
    return ptr;
}

void *
xrealloc_at(void *ptr, size_t size, const char *file, int line, const char *func)
{
    if (size == 0)
        assertion_alloc_fail(file, line, func, size);
    void *grown = realloc(ptr, size);
    if (grown == nullptr)
        assertion_alloc_fail(file, line, func, size);
    return grown;
}

char *
xstrdup_at(const char *text, const char *file, int line, const char *func)
{
    if (text == nullptr)
        assertion_fail(file, line, func);
    size_t len = strlen(text);
    char *copy = static_cast<char *>(xmalloc_at(len + 1, file, line, func));
    memcpy(copy, text, len);
    return copy;
}

char *
xstrndup_at(const char *text, size_t len, const char *file, int line, const char *func)
{
    if (text == nullptr)
        assertion_fail(file, line, func);
    len = strnlen(text, len);
    char *copy = static_cast<char *>(xmalloc_at(len + 1, file, line, func));
    memcpy(copy, text, len);
    return copy;
}

/*------------------------------------------------------------ free ---*/
void
xfree(void *ptr)
{
    if (ptr == nullptr)
        return;
    void **slot = static_cast<void **>(ptr);
    free(*slot);
    *slot = nullptr;
}
