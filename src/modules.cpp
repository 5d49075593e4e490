/*
 * modules.cpp - the list of modules and how each is started.
 *
 * DESIGN: the order of the list is the order of the start-up and of the
 * orderly stop: the modules that work before the configuration is read come
 * first (the start-up starts them by name), the request pipeline before the
 * listeners open, then the services. The log comes last, so that the stop
 * writes its buffered lines after every other module has said its last.
 */
#include "modules.h"

#include <pthread.h>

#include <cstring>
#include <set>

#include "cache.h"
#include "clientpool.h"
#include "config_editor.h"
#include "dns.h"
#include "exchange_pages.h"
#include "fetch.h"
#include "icp.h"
#include "interface_cache.h"
#include "interface_dispatch.h"
#include "interface_ldap.h"
#include "interface_status.h"
#include "limit.h"
#include "log.h"
#include "metrics.h"
#include "network.h"
#include "password_cache.h"
#include "performance.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "registry.h"
#include "request.h"
#include "serverpool.h"
#include "shutdown.h"
#include "stats.h"
#include "threads.h"
#include "timers.h"

static const Module *const module_list[] = {
    &password_cache_module,
    &stats_module,
    &proto_http_module,
    &proto_ftp_module,
    &network_module,
    &fetch_module,
    &request_module,
    /* the web interface: its dispatcher and the modules that bring only pages */
    &interface_dispatch_module,
    &interface_status_module,
    &config_editor_module,
    &interface_cache_module,
    &interface_ldap_module,
    &metrics_module,
    &exchange_pages_module,
    &dns_module,
    &limit_module,
    &serverpool_module,
    &clientpool_module,
    &timers_module,
    &performance_module,
    &cache_module,
    &icp_module,
    &log_module,
};

static std::set<const Module *> started_modules;

void
modules_join()
{
    for (const Module *module : module_list)
        registry_join(module);
}

/* Service threads get a large stack: they parse and compress. */
static const size_t SERVICE_THREAD_STACK = 10485760;

static void
service_thread_start(void *(*run)(void *), const char *name)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, SERVICE_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int err = pthread_create(&tid, &attr, run, nullptr);
    if (err != 0)
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread %s", err,
               strerror(err), __func__, name);
    pthread_attr_destroy(&attr);
}

void
modules_start(const Module *module)
{
    if (module == nullptr || !started_modules.insert(module).second)
        return;
    if (module->start != nullptr)
        module->start();
    for (const ModuleTimer &timer : module->timers)
        timers_add(timers_global, timer.seconds, timer.flags, timer.fn, nullptr);
    for (const ModuleThread &thread : module->threads) {
        if (!thread.is_counted)
            service_thread_start(thread.run, thread.name);
        else if (thread_create_internal(thread.run, nullptr) < 0)
            putlog(LOG_ERROR, "unable to start the %s thread", thread.name);
    }
    shutdown_register(module->stop);
    registry_hangup_add(module->hangup);
}

void
modules_start_services()
{
    for (const Module *module : registry_modules())
        modules_start(module);
}
