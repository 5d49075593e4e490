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

/* <len> bytes of <text> and a NUL. Not zero-filled first: every byte is
 * written, and glibc's calloc() passes by the thread's cache of small
 * blocks, which a request's dozens of copies want. */
static char *
mem_copy(const char *text, size_t len, const char *file, int line, const char *func)
{
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr)
        assertion_alloc_fail(file, line, func, len + 1);
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

char *
xstrdup_at(const char *text, const char *file, int line, const char *func)
{
    if (text == nullptr)
        assertion_fail(file, line, func);
    return mem_copy(text, strlen(text), file, line, func);
}

char *
xstrndup_at(const char *text, size_t len, const char *file, int line, const char *func)
{
    if (text == nullptr)
        assertion_fail(file, line, func);
    return mem_copy(text, strnlen(text, len), file, line, func);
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
