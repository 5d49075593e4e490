/*
 * interface_dispatch_test.cpp - the dispatcher's view of the joined modules:
 * the menu built from their pages' labels and slots is the interface's menu
 * as it has always looked, and the pages that run alone (without the login,
 * or with a response of their own) are the ones at the interface's special
 * paths.
 */
#include "interface_dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "filebuf.h"
#include "modules.h"
#include "registry.h"

namespace
{

class JoinedModules : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        modules_join();
    }
};

::testing::Environment *const joined_modules =
    ::testing::AddGlobalTestEnvironment(new JoinedModules);

/* The menu, cell by cell: five rows of four, the link and its label. */
const char MENU_WANT[] =
    "<table class=\"menu\" align=\"center\">\n"
    "<tr><td class=\"menuhead\" colspan=\"4\" align=\"center\">Top Menu</td></tr>\n"
    "<tr><td><a href=\"connections\">Active connections</a></td>"
    "<td><a href=\"stats\">Statistics</a></td>"
    "<td><a href=\"dnscache\">DNS cache</a></td>"
    "<td><a href=\"headers\">Show headers</a></td></tr>\n"
    "<tr><td><a href=\"cache\">View cache entries</a></td>"
    "<td><a href=\"pool\">Connection pool</a></td>"
    "<td><a href=\"prefetch\">Prefetch queue</a></td>"
    "<td><a href=\"urlbl\">URL blacklist</a></td></tr>\n"
    "<tr><td><a href=\"config\">Config</a></td>"
    "<td><a href=\"log\">View log entries</a></td>"
    "<td><a href=\"save\">Save settings</a></td>"
    "<td><a href=\"load\">Load settings</a></td></tr>\n"
    "<tr><td><a href=\"ldap\">Show LDAP Profiles</a></td>"
    "<td><a href=\"password\">Encrypt Password</a></td>"
    "<td><a href=\"cprofile\">Test cProfiles</a></td>"
    "<td></td></tr>\n"
    "<tr><td><a href=\"profiles\">Show profiles</a></td>"
    "<td><a href=\"urlfilter\">Test URL filter</a></td>"
    "<td></td><td></td></tr>\n"
    "</table>\n";

TEST(InterfaceMenu, JoinedPagesGiveTheMenuInItsOrder)
{
    Filebuf page;
    interface_dispatch_menu(&page);
    EXPECT_EQ(std::string(page.data, page.size), MENU_WANT);
}

/* Every page of the interface, once each, with the flags that decide how
 * the dispatcher runs it. */
TEST(InterfaceMenu, EveryPathIsJoinedOnceWithItsFlags)
{
    const std::map<std::string, unsigned> want = {
        {"/connections", 0},
        {"/stats", 0},
        {"/dnscache", 0},
        {"/headers", 0},
        {"/cache", 0},
        {"/pool", 0},
        {"/prefetch", 0},
        {"/urlbl", 0},
        {"/config", 0},
        {"/log", 0},
        {"/save", 0},
        {"/load", 0},
        {"/ldap", 0},
        {"/password", 0},
        {"/cprofile", 0},
        {"/profiles", 0},
        {"/urlfilter", 0},
        {"/userstats", PAGE_NO_LOGIN | PAGE_ANY_CLIENT},
        {"/ldapcache", PAGE_RAW},
        {"/metrics", PAGE_RAW},
    };
    std::map<std::string, unsigned> joined;
    for (const ModulePage *entry : registry_pages()) {
        SCOPED_TRACE(entry->path);
        EXPECT_TRUE(joined.emplace(entry->path, entry->flags).second);
        EXPECT_NE(entry->fn, nullptr);
        /* A page that runs alone has no place in the menu. */
        if ((entry->flags & (PAGE_NO_LOGIN | PAGE_RAW)) != 0) {
            EXPECT_EQ(entry->label, nullptr);
        }
    }
    EXPECT_EQ(joined, want);
}

} // namespace
