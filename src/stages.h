/*
 * stages.h - the three registries through which filters, scanners and
 * authentication plug into the request path: Processors (functions run at
 * fixed stages of a request), Hooks (start-up and response hooks) and
 * Protocols (a handler per URL scheme), with the stage numbers and what a
 * result of 1 means at each of them.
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

/* The result that stops a stopping stage (and any hook stage). */
constexpr int STAGE_STOP = 1;

/*
 * Processor stages. What the Filebuf argument holds, whether the first
 * STAGE_STOP ends the stage, and what STAGE_STOP means:
 *
 * stage                   runs in                        buffer            stops  1 means
 * PROC_REQUEST_FILTER     pipeline, before cache lookup  NULL              yes    request answered
 * (blocked) PROC_REQUEST_MODIFY     process_request                request body      yes    a
 * response was prepared PROC_RESPONSE_CHECK     process_response               buffered body yes
 * the response is blocked PROC_RESPONSE_REWRITE   process_response               buffered body no
 * (ignored; rewrites in place) PROC_BUFFER_CHECK       buffer_check                   NULL yes the
 * response must be buffered PROC_REQUEST_HEADER     pipeline, raw request header   header text no
 * (ignored; rewrites in place) PROC_RESPONSE_HEADER    protocol_http, raw resp header header text
 * no     (ignored) PROC_REQUEST_AUTH       process_request                request body      yes
 * authentication or access control answered
 *
 * The header stages get a buffer holding the whole header text, its size
 * counting a terminating NUL; the caller takes the text back afterwards (a
 * processor may have replaced it) and parses it again.
 */
constexpr int PROC_REQUEST_FILTER = 0;
constexpr int PROC_REQUEST_MODIFY = 1;
constexpr int PROC_RESPONSE_CHECK = 2;
constexpr int PROC_RESPONSE_REWRITE = 3;
constexpr int PROC_BUFFER_CHECK = 4;
constexpr int PROC_REQUEST_HEADER = 5;
constexpr int PROC_RESPONSE_HEADER = 6;
constexpr int PROC_REQUEST_AUTH = 7;
constexpr int PROC_STAGES = 8; /* stage numbers are 0 .. PROC_STAGES - 1 */

/*
 * Hook stages. Every hook stage stops at the first STAGE_STOP.
 * HOOK_STARTUP        once at start-up after the configuration is loaded;
 *                     both arguments NULL.
 * HOOK_PRE_RESPONSE   HTTP exchange and FTP gateway, before the response
 *                     stages: (CONNECTION_T *, Filebuf * buffered body); 1 means
 *                     the hook answered the client.
 * HOOK_POST_RESPONSE  the same, after the response stages when the response
 *                     was not blocked; a non-zero result means the hook
 *                     answered the client.
 * HOOK_TUNNEL_START   a CONNECT tunnel, once the client has its 200 and
 *                     before any byte is relayed: (CONNECTION_T *, NULL);
 *                     1 means the tunnel is closed unused (the hook filled
 *                     the access-log record). A hook that reads the client
 *                     gives the bytes back to its socket first.
 */
constexpr int HOOK_STARTUP = 0;
constexpr int HOOK_PRE_RESPONSE = 1;
constexpr int HOOK_POST_RESPONSE = 2;
constexpr int HOOK_TUNNEL_START = 3;
constexpr int HOOK_STAGES = 4;

typedef int (*processor_fn)(CONNECTION_T *conn, Filebuf *fb);
typedef int (*hook_fn)(void *a, void *b);
typedef int (*protocol_fn)(CONNECTION_T *conn);

/* Processor - one registration: the stage, the function and the name that the
 * log shows when it stops its stage. */
struct Processor {
    int stage; /* PROC_* */
    processor_fn function;
    std::string name; /* "" when registered without one */
};

struct Hook {
    int stage; /* HOOK_* */
    hook_fn function;
    std::string name;
};

struct Protocol {
    std::string scheme; /* compared byte for byte */
    protocol_fn function;
};

/* Processors - the ordered processor registry (global <processors>). */
class Processors
{
  public:
    /* Add() - appends <fn> under <stage>, shown as <name> in the log. Returns
     * 1; 0 (nothing changed) when <fn> is NULL, <stage> is not a PROC_*
     * number, or <fn> is registered already, under any stage. */
    int Add(processor_fn fn, int stage, const char *name = nullptr);

    /* Remove() - removes the first entry of <fn>. Returns 1, or 0 when there
     * is none. */
    int Remove(processor_fn fn);

    /* Execute() - calls, in order, every entry of <stage> with <conn> and
     * <fb>. At the stopping stages (all but PROC_RESPONSE_REWRITE,
     * PROC_REQUEST_HEADER and PROC_RESPONSE_HEADER) the first result equal to
     * STAGE_STOP ends the walk. Returns the last result, 0 when nothing ran. */
    int Execute(int stage, CONNECTION_T *conn, Filebuf *fb) const;

    /* stops() - whether a STAGE_STOP ends <stage>. */
    static bool stops(int stage);

    const std::vector<Processor> &entries() const
    {
        return list;
    }

  private:
    std::vector<Processor> list; /* in registration order */
};

/* Hooks - the ordered hook registry (global <hooks>); the same contract, with
 * every stage stopping at the first STAGE_STOP. */
class Hooks
{
  public:
    int Add(hook_fn fn, int stage, const char *name = nullptr);
    int Remove(hook_fn fn);
    int Execute(int stage, void *a, void *b) const;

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
