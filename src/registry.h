/*
 * registry.h - how a module joins the running proxy. Besides its section
 * (which registers its stage functions as it is built), a module describes in
 * its own file, in one `Module` record, what else it brings: a routine run
 * once the configuration is in, timers, service threads, a routine for the
 * orderly stop, one for SIGHUP, and web-interface pages. The start-up joins
 * every record in one fixed order (modules.cpp) before the configuration is
 * loaded, and starts each at its point of the start-up sequence.
 *
 * DESIGN: the records are constant data, joined and started by the main
 * thread during start-up, before any connection thread exists; afterwards
 * the lists are only read, without a lock. Starting a module registers its
 * stop routine with the orderly stop there and then, so that the stop runs
 * the modules' routines in the order they were started, between the routines
 * other code registered around them.
 */
#pragma once

#include <vector>

#include "timers.h"

class CGIMap;
class Filebuf;
struct CONNECTION_T;

/* An interface page: builds its part of the page into <page> from the form
 * <form> of the request on <conn>. */
typedef void (*module_page_fn)(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* ModulePage.flags. A page without flags is shown inside the frame, after
 * the login, below the menu; it runs when the request's path (before any
 * "?") equals its own, or, for a GET with a query, is the beginning of it.
 * A page with PAGE_NO_LOGIN or PAGE_RAW runs only when the path equals its
 * own. */
constexpr unsigned PAGE_NO_LOGIN = 0x1;   /* shown without the interface login: in
                                           * the frame alone, without the menu */
constexpr unsigned PAGE_ANY_CLIENT = 0x2; /* shown also to clients the access rule
                                           * does not grant the interface */
constexpr unsigned PAGE_RAW = 0x4;        /* writes a response of its own: the body
                                           * into <page>, its header lines into
                                           * conn->response (a 200 "text/html" that
                                           * no cache keeps, until the page changes
                                           * it); no frame, form, login or cookie */

/* ModulePage - one page of the web interface. */
struct ModulePage {
    const char *path;  /* "/stats"; compared ignoring case */
    const char *label; /* its link in the menu; NULL keeps it out of the menu */
    int menu_slot;     /* row * 10 + column of the menu, both counted from 1;
                        * ignored without a label */
    module_page_fn fn;
    unsigned flags;    /* PAGE_* */
    int table_order = 0; /* its place among the pages a path prefix runs
                          * (counted from 1); 0 after the others */
};

/* ModuleTimer - a timer started with the module, on the process's timer list. */
struct ModuleTimer {
    int seconds;
    int flags; /* TIMER_FL_* */
    timer_fn fn;
};

/* ModuleThread - a thread started with the module. A counted thread takes a
 * slot of the thread table (it shows among the threads and may be asked to
 * stop); the others are plain service threads with a large stack. */
struct ModuleThread {
    void *(*run)(void *arg); /* called with a NULL argument */
    const char *name;
    bool is_counted;
};

/* Module - what one module brings. Every member may be left empty. */
struct Module {
    const char *name = nullptr;
    void (*start)() = nullptr; /* once, before its timers and threads */
    std::vector<ModuleTimer> timers = {};
    std::vector<ModuleThread> threads = {};
    void (*stop)() = nullptr;   /* at the orderly stop, once started */
    void (*hangup)() = nullptr; /* at SIGHUP, once started */
    std::vector<ModulePage> pages = {};
};

/* registry_join() - adds <module> to the joined modules (its pages count
 * from now on). Start-up only. */
void registry_join(const Module *module);

/* registry_hangup_add() - <fn> runs at every SIGHUP from now on (a started
 * module's hang-up routine). Start-up only; NULL is ignored. */
void registry_hangup_add(void (*fn)());

/* registry_pages() - every joined module's pages: by table_order, the
 * pages without one after the others, each group in join order. */
const std::vector<const ModulePage *> &registry_pages();

/* registry_hangup() - runs the hang-up routines in the order they were
 * added (the signal thread, on SIGHUP). */
void registry_hangup();

/* registry_modules() - the joined modules, in join order. */
const std::vector<const Module *> &registry_modules();
