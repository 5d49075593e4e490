/*
 * mem.h - allocation helpers: zero-filled, and a failure is an assertion
 * rather than a null pointer for every caller to test.
 */
#pragma once

#include <cstddef>

void *xmalloc_at(size_t size, const char *file, int line, const char *func);
void *xrealloc_at(void *ptr, size_t size, const char *file, int line, const char *func);
char *xstrdup_at(const char *text, const char *file, int line, const char *func);
char *xstrndup_at(const char *text, size_t len, const char *file, int line, const char *func);

#define xmalloc(size) xmalloc_at((size), __FILE__, __LINE__, __func__)
#define xrealloc(ptr, size) xrealloc_at((ptr), (size), __FILE__, __LINE__, __func__)
#define xstrdup(text) xstrdup_at((text), __FILE__, __LINE__, __func__)
#define xstrndup(text, len) xstrndup_at((text), (len), __FILE__, __LINE__, __func__)

/* Frees <*ptr> and clears it, so no reachable pointer dangles. */
void xfree(void *ptr);
