/*
 * registry.cpp - the joined modules and the lists read from them.
 */
#include "registry.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "assertion.h"

static std::vector<const Module *> joined_modules;
static std::vector<const ModulePage *> joined_pages;
/* The hang-up routines of the started modules: a SIGHUP that arrives while
 * the start-up still starts modules reads only the slots filled before. */
static const int HANGUP_ROUTINES_MAX = 32;
static void (*hangup_routines[HANGUP_ROUTINES_MAX])();
static std::atomic<int> n_hangup_routines{0};

/* Pages without a table order go after every page with one. */
static int
page_rank(const ModulePage *page)
{
    return page->table_order > 0 ? page->table_order : INT_MAX;
}

void
registry_join(const Module *module)
{
    if (module == nullptr)
        return;
    joined_modules.push_back(module);
    for (const ModulePage &page : module->pages) {
        auto after = [](const ModulePage *a, const ModulePage *b) {
            return page_rank(a) < page_rank(b);
        };
        joined_pages.insert(
            std::upper_bound(joined_pages.begin(), joined_pages.end(), &page, after), &page);
    }
}

void
registry_hangup_add(void (*fn)())
{
    if (fn == nullptr)
        return;
    int n = n_hangup_routines.load();
    PELM_ASSERT(n < HANGUP_ROUTINES_MAX);
    hangup_routines[n] = fn;
    n_hangup_routines.store(n + 1);
}

const std::vector<const ModulePage *> &
registry_pages()
{
    return joined_pages;
}

const std::vector<const Module *> &
registry_modules()
{
    return joined_modules;
}

void
registry_hangup()
{
    int n = n_hangup_routines.load();
    for (int i = 0; i < n; i++)
        hangup_routines[i]();
}
