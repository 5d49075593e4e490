/*
 * stages.cpp - the processor, hook and protocol registries and the walk that
 * runs one stage.
 *
 * DESIGN: plain vectors, appended to by the section constructors while
 * start-up is single-threaded and only read afterwards, so Execute() takes no
 * lock. Execute() copies nothing: a registry must not change while any
 * thread may be walking it.
 */
#include "stages.h"

#include <cstring>

#include "log.h"

Processors processors;
Hooks hooks;
Protocols protocols;

/* The three registries are vectors of entries with a <function> member and
 * share their bookkeeping. */

/* stages_add() - appends <entry> unless its function is registered already.
 * Returns 1 when appended. */
template <typename Entry>
static int
stages_add(std::vector<Entry> &list, const Entry &entry)
{
    for (const Entry &present : list)
        if (present.function == entry.function)
            return 0;
    list.push_back(entry);
    return 1;
}

/* stages_remove() - takes <fn> out of <list>; 1 when it was there. */
template <typename Entry, typename Fn>
static int
stages_remove(std::vector<Entry> &list, Fn fn)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->function == fn) {
            list.erase(it);
            return 1;
        }
    }
    return 0;
}

/*------------------------------------------------------ processors ---*/
int
Processors::Add(processor_fn fn, int stage, const char *name)
{
    if (fn == nullptr || stage < 0 || stage >= PROC_STAGES) {
        putlog(LOG_MODULE | LOG_ERROR, "processors: refused %s for stage %d",
               name != nullptr ? name : "(unnamed)", stage);
        return 0;
    }
    return stages_add(list, Processor{stage, fn, name != nullptr ? name : ""});
}

int
Processors::Remove(processor_fn fn)
{
    return stages_remove(list, fn);
}

bool
Processors::stops(int stage)
{
    /* The rewriting stages change their buffer in place; every processor of
     * them must see it, whatever an earlier one returned. */
    return stage != PROC_RESPONSE_REWRITE && stage != PROC_REQUEST_HEADER &&
           stage != PROC_RESPONSE_HEADER;
}

int
Processors::Execute(int stage, CONNECTION_T *conn, Filebuf *fb) const
{
    bool is_stopping = stops(stage);
    int result = 0;
    for (const Processor &entry : list) {
        if (entry.stage != stage)
            continue;
        result = entry.function(conn, fb);
        if (is_stopping && result == STAGE_STOP) {
            putlog(LOG_MODULE | LOG_DEBUG, "processors: stage %d stopped by %s", stage,
                   entry.name.empty() ? "(unnamed)" : entry.name.c_str());
            break;
        }
    }
    return result;
}

/*----------------------------------------------------------- hooks ---*/
int
Hooks::Add(hook_fn fn, int stage, const char *name)
{
    if (fn == nullptr || stage < 0 || stage >= HOOK_STAGES) {
        putlog(LOG_MODULE | LOG_ERROR, "hooks: refused %s for stage %d",
               name != nullptr ? name : "(unnamed)", stage);
        return 0;
    }
    return stages_add(list, Hook{stage, fn, name != nullptr ? name : ""});
}

int
Hooks::Remove(hook_fn fn)
{
    return stages_remove(list, fn);
}

int
Hooks::Execute(int stage, void *a, void *b) const
{
    int result = 0;
    for (const Hook &entry : list) {
        if (entry.stage != stage)
            continue;
        result = entry.function(a, b);
        if (result == STAGE_STOP) {
            putlog(LOG_MODULE | LOG_DEBUG, "hooks: stage %d stopped by %s", stage,
                   entry.name.empty() ? "(unnamed)" : entry.name.c_str());
            break;
        }
    }
    return result;
}

/*------------------------------------------------------- protocols ---*/
int
Protocols::Add(protocol_fn fn, const char *scheme)
{
    if (fn == nullptr || scheme == nullptr)
        return 0;
    return stages_add(list, Protocol{scheme, fn});
}

int
Protocols::Remove(protocol_fn fn)
{
    return stages_remove(list, fn);
}

int
Protocols::Execute(const char *scheme, CONNECTION_T *conn) const
{
    if (scheme == nullptr)
        return -1;
    size_t len = strlen(scheme);
    for (const Protocol &entry : list)
        if (entry.scheme.size() == len && memcmp(entry.scheme.data(), scheme, len) == 0)
            return entry.function(conn);
    return -1;
}
