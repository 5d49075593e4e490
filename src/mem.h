/*
 * mem.h - allocation helpers: zero-filled, and a failure is an assertion
 * rather than a null pointer for every caller to test.
 */
#pragma once

#include <cstddef>

/* xmalloc() - <size> zero-filled bytes, owned by the caller. A size of 0 or a
 * failed allocation is an assertion ("Failed to allocate %u bytes of memory")
 * naming the caller's file, line and function. Never returns NULL. */
void *xmalloc_at(size_t size, const char *file, int line, const char *func);
/* xrealloc() - as realloc(); the added bytes are NOT zeroed. Size 0 or a
 * failure is an assertion, so <ptr> is never lost. */
void *xrealloc_at(void *ptr, size_t size, const char *file, int line, const char *func);
/* xstrdup() / xstrndup() - copies of <text> (at most <len> bytes of it),
 * always terminated. A NULL <text> is an assertion. */
char *xstrdup_at(const char *text, const char *file, int line, const char *func);
char *xstrndup_at(const char *text, size_t len, const char *file, int line, const char *func);

#define xmalloc(size) xmalloc_at((size), __FILE__, __LINE__, __func__)
#define xrealloc(ptr, size) xrealloc_at((ptr), (size), __FILE__, __LINE__, __func__)
#define xstrdup(text) xstrdup_at((text), __FILE__, __LINE__, __func__)
#define xstrndup(text, len) xstrndup_at((text), (len), __FILE__, __LINE__, __func__)

/* Frees <*ptr> and clears it, so no reachable pointer dangles: call it with
 * the ADDRESS of the pointer, xfree(&conn->host). <ptr> NULL or <*ptr> NULL
 * does nothing. */
void xfree(void *ptr);
/* Typed pointers: xfree(&p) is checked at compile time, and the common slip
 * xfree(p) does not compile (only a bare void * still reaches the form above). */
template <typename T> void xfree(T *ptr) = delete;
template <typename T>
inline void
xfree(T **ptr)
{
    xfree(static_cast<void *>(ptr));
}
