/*
 * stages.h - the three registries through which filters, scanners and
 * authentication plug into the request path: Processors (functions run at
 * fixed stages of a request), Hooks (start-up and response hooks) and
 * Protocols (a handler per URL scheme), with the stage numbers, the one set
 * of results every stage shares and the runner that decides which functions
 * a request meets.
 *
 * The registries are filled by the section constructors during start-up,
 * before any connection thread exists, and read without a lock afterwards:
 * never Add() or Remove() once the threads run. Within one stage, functions
 * run in registration order, which is the order the sections are built in.
 */
#pragma once

#include <string>
#include <vector>

class Filebuf;
struct CONNECTION_T;

// clang-format off
/*
 * StageResult - what a processor or a hook tells the runner; one set with one
 * meaning at every stage:
 *
 *   OK        it did its work (or checked and let the request pass): go on
 *   DECLINED  the request was none of its business: go on
 *   DONE      it settled the stage (the table says what that means there):
 *             a stopping stage ends here and the caller acts on it
 *
 * Execute() returns the last result, DECLINED when nothing ran. A stage that
 * does not stop (it rewrites its buffer in place) runs every function
 * whatever it returns; its functions say OK when they changed the buffer.
 *
 * Processor stages: what the Filebuf argument holds, whether DONE ends the
 * stage, and what DONE means to the caller:
 *
 * stage                  runs in                         buffer         stops  DONE means
 * PROC_REQUEST_HEADER    pipeline, raw request header    header text    no     -
 * PROC_REQUEST_AUTH      process_request                 request body   yes    authentication or
 *                                                                              access control answered
 * PROC_REQUEST_MODIFY    process_request                 request body   yes    a response was prepared
 * PROC_REQUEST_FILTER    pipeline, before cache lookup   NULL           yes    request answered (blocked)
 * PROC_RESPONSE_HEADER   protocol_http, raw resp header  header text    no     -
 * PROC_BUFFER_CHECK      buffer_check                    NULL           yes    the response must be
 *                                                                              buffered
 * PROC_RESPONSE_CHECK    process_response                buffered body  yes    the response is blocked
 * PROC_RESPONSE_REWRITE  process_response                buffered body  no     -
 *
 * The header stages get a buffer holding the whole header text, its size
 * counting a terminating NUL; the caller takes the text back afterwards (a
 * processor may have replaced it) and parses it again. PROC_REQUEST_HEADER
 * runs before the request is parsed: nobody knows yet whom it is for.
 *
 * Hook stages; every one stops at the first DONE:
 *
 * stage               runs in                          arguments              DONE means
 * HOOK_STARTUP        start-up, configuration loaded   NULL, NULL             (stops the rest)
 * HOOK_PRE_RESPONSE   HTTP exchange and FTP gateway,   CONNECTION_T *,        the hook answered
 *                     before the response stages       Filebuf * (body)       the client
 * HOOK_POST_RESPONSE  the same, after them, when the   CONNECTION_T *,        the hook answered
 *                     response was not blocked         Filebuf * (body)       the client
 * HOOK_TUNNEL_START   a CONNECT tunnel, once the       CONNECTION_T *, NULL   the tunnel is closed
 *                     client has its 200, before any                          unused (the hook
 *                     byte is relayed                                         filled the record)
 *
 * A tunnel-start hook that reads the client gives the bytes back to its
 * socket first.
 *
 * Which functions run: the pipeline decides once per request whether it is
 * addressed to the web interface; before each function the runner asks the
 * connection reader (installed with stage_request_reader_set()) for that and
 * the request's bypass bits, and holds them against the registration's
 * StageScope. A function is skipped when the request is addressed to the web
 * interface and its scope does not say on_interface, or when the request
 * bypasses one of its scope's bypass bits. Functions called directly,
 * outside the runner, make these tests themselves. Hooks are scoped at the
 * stages whose first argument is the connection; start-up hooks always run.
 */
// clang-format on
enum class StageResult {
    OK,
    DECLINED,
    DONE,
};

/* stage_done_if() - DONE when <settled>, else OK: the result of a check that
 * answers "did it act?" with a truth value. */
constexpr StageResult
stage_done_if(bool settled)
{
    return settled ? StageResult::DONE : StageResult::OK;
}

constexpr int PROC_REQUEST_FILTER = 0;
constexpr int PROC_REQUEST_MODIFY = 1;
constexpr int PROC_RESPONSE_CHECK = 2;
constexpr int PROC_RESPONSE_REWRITE = 3;
constexpr int PROC_BUFFER_CHECK = 4;
constexpr int PROC_REQUEST_HEADER = 5;
constexpr int PROC_RESPONSE_HEADER = 6;
constexpr int PROC_REQUEST_AUTH = 7;
constexpr int PROC_STAGES = 8; /* stage numbers are 0 .. PROC_STAGES - 1 */

constexpr int HOOK_STARTUP = 0;
constexpr int HOOK_PRE_RESPONSE = 1;
constexpr int HOOK_POST_RESPONSE = 2;
constexpr int HOOK_TUNNEL_START = 3;
constexpr int HOOK_STAGES = 4;

typedef StageResult (*processor_fn)(CONNECTION_T *conn, Filebuf *fb);
typedef StageResult (*hook_fn)(void *a, void *b);
typedef int (*protocol_fn)(CONNECTION_T *conn);

/* StageScope - which requests a registered function is for. The default is a
 * filter's: never a request to the web interface, and no bypass bit. */
struct StageScope {
    unsigned bypass = 0;       /* bits of the request's bypass set (CONNECTION_T.bypass,
                                * CONN_BYPASS_*): any of them set skips the function */
    bool on_interface = false; /* runs for requests to the web interface too */

    /* bypassed_by() - a filter that the request's <bits> switch off. */
    static constexpr StageScope bypassed_by(unsigned bits)
    {
        return StageScope{bits, false};
    }
    /* with_interface() - runs for every request, the interface's too
     * (access control, which the interface login needs). */
    static constexpr StageScope with_interface()
    {
        return StageScope{0, true};
    }
};

/* StageRequest - what the runner needs to know of the request a stage runs
 * for, read from the connection record by the installed reader. */
struct StageRequest {
    bool is_interface = false; /* addressed to the web interface */
    unsigned bypass = 0;       /* the bypass bits in force (CONN_BYPASS_*) */
};

/* The routine that reads a StageRequest off a connection (never called with
 * NULL); the connection record provides it (connection_stage_request()) and
 * start-up installs it. Without one, every request counts as a proxied one
 * that bypasses nothing. */
typedef StageRequest (*stage_request_fn)(const CONNECTION_T *conn);
void stage_request_reader_set(stage_request_fn fn);

/* stage_scope_skips() - whether a function registered with <scope> is skipped
 * for <request>. */
bool stage_scope_skips(const StageScope &scope, const StageRequest &request);

/* Processor - one registration: the stage, the function, the name that the
 * log shows when it stops its stage, and the requests it is for. */
struct Processor {
    int stage; /* PROC_* */
    processor_fn function;
    std::string name; /* "" when registered without one */
    StageScope scope;
};

struct Hook {
    int stage; /* HOOK_* */
    hook_fn function;
    std::string name;
    StageScope scope;
};

struct Protocol {
    std::string scheme; /* compared byte for byte */
    protocol_fn function;
};

/* Processors - the ordered processor registry (global <processors>). */
class Processors
{
  public:
    /* Add() - appends <fn> under <stage>, shown as <name> in the log, run for
     * the requests of <scope>. Returns 1; 0 (nothing changed) when <fn> is
     * NULL, <stage> is not a PROC_* number, or <fn> is registered already,
     * under any stage. */
    int Add(processor_fn fn, int stage, const char *name = nullptr, StageScope scope = {});

    /* Remove() - removes the first entry of <fn>. Returns 1, or 0 when there
     * is none. */
    int Remove(processor_fn fn);

    /* Execute() - calls, in order, every entry of <stage> with <conn> and
     * <fb>, skipping those whose scope leaves <conn>'s request out (see
     * above; nothing is skipped without a connection). At the stopping stages
     * the first DONE ends the walk. Returns the last result, DECLINED when
     * nothing ran. */
    StageResult Execute(int stage, CONNECTION_T *conn, Filebuf *fb) const;

    /* stops() - whether a DONE ends <stage>. */
    static bool stops(int stage);

    const std::vector<Processor> &entries() const
    {
        return list;
    }

  private:
    std::vector<Processor> list; /* in registration order */
};

/* Hooks - the ordered hook registry (global <hooks>); the same contract, with
 * every stage stopping at the first DONE. At the stages that pass the
 * connection as <a> the scope applies as it does to processors. */
class Hooks
{
  public:
    int Add(hook_fn fn, int stage, const char *name = nullptr, StageScope scope = {});
    int Remove(hook_fn fn);
    StageResult Execute(int stage, void *a, void *b) const;

    const std::vector<Hook> &entries() const
    {
        return list;
    }

  private:
    std::vector<Hook> list;
};

/* Protocols - scheme handlers (global <protocols>). */
class Protocols
{
  public:
    /* Add() - appends <fn> for <scheme>. Returns 1; 0 when <fn> or <scheme>
     * is NULL or <fn> is registered already. */
    int Add(protocol_fn fn, const char *scheme);
    int Remove(protocol_fn fn);

    /* Execute() - runs the handler of the first entry whose scheme equals
     * <scheme> exactly (same length, same bytes, case counts) and returns its
     * result; -1 when none does (or <scheme> is NULL), so that the caller
     * falls back to its own HTTP and FTP handling. */
    int Execute(const char *scheme, CONNECTION_T *conn) const;

    const std::vector<Protocol> &entries() const
    {
        return list;
    }

  private:
    std::vector<Protocol> list;
};

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;
