/*
 * cache_invalidation.h - a request that may change what a URL gives (any
 * method but GET, HEAD, OPTIONS and TRACE) and succeeded makes the stored
 * answers of that URL, and of the Location and Content-Location it was
 * answered with on the same host, useless: they are dropped so that the
 * next request asks the server.
 */
#pragma once

struct CONNECTION_T;

/* cache_invalidate_after() - drops the stored answers <conn>'s final
 * response makes stale: nothing unless the request's method is unsafe and
 * the status is 2xx or 3xx. */
void cache_invalidate_after(CONNECTION_T *conn);
