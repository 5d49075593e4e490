/*
 * stages.cpp - the processor, hook and protocol registries and the walk that
 * runs one stage.
 *
 * DESIGN: plain vectors, appended to by the section constructors while
 * start-up is single-threaded and only read afterwards, so Execute() takes no
 * lock. Execute() copies nothing: a registry must not change while any
 * thread may be walking it. The runner asks the installed reader about the
 * request before each function, not once per stage: a function of the stage
 * (access control) may change what an earlier answer said.
 */
#include "stages.h"

#include <atomic>
#include <cstring>

#include "log.h"

Processors processors;
Hooks hooks;
Protocols protocols;

static std::atomic<stage_request_fn> stage_request_reader{nullptr};

void
stage_request_reader_set(stage_request_fn fn)
{
    stage_request_reader.store(fn);
}

bool
stage_scope_skips(const StageScope &scope, const StageRequest &request)
{
    return (request.is_interface && !scope.on_interface) || (request.bypass & scope.bypass) != 0;
}

/* Whether the runner skips a function of <scope> for <conn>'s request. */
static bool
stage_skips(const StageScope &scope, const CONNECTION_T *conn)
{
    stage_request_fn reader = stage_request_reader.load(std::memory_order_relaxed);
    if (conn == nullptr || reader == nullptr)
        return false;
    return stage_scope_skips(scope, reader(conn));
}

/* The name a log line gives a registration. */
static const char *
stage_name(const std::string &name)
{
    return name.empty() ? "(unnamed)" : name.c_str();
}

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
Processors::Add(processor_fn fn, int stage, const char *name, StageScope scope)
{
    if (fn == nullptr || stage < 0 || stage >= PROC_STAGES) {
        putlog(LOG_MODULE | LOG_ERROR, "processors: refused %s for stage %d",
               name != nullptr ? name : "(unnamed)", stage);
        return 0;
    }
    return stages_add(list, Processor{stage, fn, name != nullptr ? name : "", scope});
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

StageResult
Processors::Execute(int stage, CONNECTION_T *conn, Filebuf *fb) const
{
    bool is_stopping = stops(stage);
    StageResult result = StageResult::DECLINED;
    for (const Processor &entry : list) {
        if (entry.stage != stage || stage_skips(entry.scope, conn))
            continue;
        result = entry.function(conn, fb);
        if (is_stopping && result == StageResult::DONE) {
            putlog(LOG_MODULE | LOG_DEBUG, "processors: stage %d stopped by %s", stage,
                   stage_name(entry.name));
            break;
        }
    }
    return result;
}

/*----------------------------------------------------------- hooks ---*/
int
Hooks::Add(hook_fn fn, int stage, const char *name, StageScope scope)
{
    if (fn == nullptr || stage < 0 || stage >= HOOK_STAGES) {
        putlog(LOG_MODULE | LOG_ERROR, "hooks: refused %s for stage %d",
               name != nullptr ? name : "(unnamed)", stage);
        return 0;
    }
    return stages_add(list, Hook{stage, fn, name != nullptr ? name : "", scope});
}

int
Hooks::Remove(hook_fn fn)
{
    return stages_remove(list, fn);
}

/* Whether <stage> passes the connection as its first argument. */
static bool
hook_stage_has_connection(int stage)
{
    return stage == HOOK_PRE_RESPONSE || stage == HOOK_POST_RESPONSE || stage == HOOK_TUNNEL_START;
}

StageResult
Hooks::Execute(int stage, void *a, void *b) const
{
    const CONNECTION_T *conn =
        hook_stage_has_connection(stage) ? static_cast<const CONNECTION_T *>(a) : nullptr;
    StageResult result = StageResult::DECLINED;
    for (const Hook &entry : list) {
        if (entry.stage != stage || stage_skips(entry.scope, conn))
            continue;
        result = entry.function(a, b);
        if (result == StageResult::DONE) {
            putlog(LOG_MODULE | LOG_DEBUG, "hooks: stage %d stopped by %s", stage,
                   stage_name(entry.name));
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
