/*
 * sections_test.cpp - every section built from the real section file: each is
 * registered under its name behind its global with the right lock mode, and
 * the real default configuration loads into all of them.
 */
#include "sections.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "cookies.h"
#include "cprofiles.h"
#include "dnsbl.h"
#include "filter.h"
#include "forward.h"
#include "fprot.h"
#include "general.h"
#include "globals.h"
#include "headerfilter.h"
#include "icap.h"
#include "kaspersky.h"
#include "keyword.h"
#include "ldap_profile.h"
#include "limit.h"
#include "mime.h"
#include "network.h"
#include "profiles.h"
#include "redirect.h"
#include "rewrite.h"
#include "section.h"
#include "sectionfile.h"
#include "sophie.h"
#include "template.h"
#include "urlbl.h"
#include "xml.h"

static const char SECTION_FILE[] = PELMORA_SOURCE_DIR "/etc/section.xml";
static const char CONFIG_FILE[] = PELMORA_SOURCE_DIR "/etc/pelmora.xml";

/* Builds the sections once per process, as start-up does; they stay reachable
 * through their globals for the program's life. A death-test child runs this
 * again in its own process. */
static void
sections_ready()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    sectionfile_load(SECTION_FILE);
    sections_create();
    sectionfile_free(); /* consulted during construction only */
}

struct SectionCase {
    const char *name;
    Section *(*global)(); /* read after sections_create() */
    int mode;             /* SECTION_LOCK_* */
};

#define SECTION_CASE(name, global, mode)                                                           \
    {                                                                                              \
        name, [] { return static_cast<Section *>(global); }, mode                                  \
    }

static const SectionCase section_cases[] = {
    SECTION_CASE("access", access_section, SECTION_LOCK_RW),
    SECTION_CASE("url-filtering", filter_section, SECTION_LOCK_RW),
    SECTION_CASE("cache", cache_section, SECTION_LOCK_MUTEX),
    SECTION_CASE("general", general_section, SECTION_LOCK_RW),
    SECTION_CASE("dnsbl", dnsbl_section, SECTION_LOCK_RW),
    SECTION_CASE("network", network_section, SECTION_LOCK_RW),
    SECTION_CASE("header-filtering", header_section, SECTION_LOCK_RW),
    SECTION_CASE("templates", template_section, SECTION_LOCK_RW),
    SECTION_CASE("cookies-filtering", cookie_section, SECTION_LOCK_RW),
    SECTION_CASE("ldap", ldap_section, SECTION_LOCK_RW),
    SECTION_CASE("rewrite", rewrite_section, SECTION_LOCK_RW),
    SECTION_CASE("icap", icap_section, SECTION_LOCK_RW),
    SECTION_CASE("fprot", fprot_section, SECTION_LOCK_RW),
    SECTION_CASE("kaspersky", kaspersky_section, SECTION_LOCK_RW),
    SECTION_CASE("sophie", sophie_section, SECTION_LOCK_RW),
    SECTION_CASE("cProfiles", cprofiles_section, SECTION_LOCK_RW),
    SECTION_CASE("ftp", ftp_section, SECTION_LOCK_RW),
    SECTION_CASE("profiles", profile_section, SECTION_LOCK_RW),
    SECTION_CASE("mime-filtering", mime_section, SECTION_LOCK_RW),
    SECTION_CASE("redirect", redirect_section, SECTION_LOCK_RW),
    SECTION_CASE("keywords-filtering", keyword_section, SECTION_LOCK_RW),
    SECTION_CASE("forward", forward_section, SECTION_LOCK_RW),
    SECTION_CASE("limits", limit_section, SECTION_LOCK_RW),
    SECTION_CASE("clamav", clamav_section, SECTION_LOCK_RW),
    SECTION_CASE("urlblacklist", urlbl_section, SECTION_LOCK_RW),
};

TEST(Sections, AllAreRegisteredUnderTheirNamesBehindTheirGlobals)
{
    sections_ready();
    EXPECT_EQ(Section::map.size(), sizeof section_cases / sizeof *section_cases);
    for (const SectionCase &c : section_cases) {
        SCOPED_TRACE(c.name);
        Section *section = c.global();
        ASSERT_NE(section, nullptr);
        auto entry = Section::map.find(c.name);
        ASSERT_NE(entry, Section::map.end());
        EXPECT_EQ(entry->second, section);
        EXPECT_EQ(section->name_get(), c.name);
    }
}

TEST(Sections, OnlyTheCacheUsesAMutex)
{
    sections_ready();
    for (const SectionCase &c : section_cases) {
        SCOPED_TRACE(c.name);
        Section *section = c.global();
        if (c.mode == SECTION_LOCK_MUTEX) {
            /* The mutex also carries condition waits; a deadline already
             * past returns at once. */
            pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
            const struct timespec past = {0, 0};
            section->mutex_lock();
            EXPECT_EQ(section->cond_timedwait(&cond, &past), ETIMEDOUT);
            section->unlock();
            continue;
        }
        /* On a reader-writer section the mutex calls are a fault of the
         * caller and stop the process; send the log to stderr to see why. */
        EXPECT_EXIT(
            {
                s_strncpy(settings.paths.system_log, "/dev/stderr",
                          sizeof settings.paths.system_log);
                section->mutex_lock();
            },
            ::testing::ExitedWithCode(1), "ASSERTION: src/section:[0-9]+ in function mutex_lock");
    }
}

/* config_text() - the text of the first child of <element> named <field>,
 * as the configuration file gives it; "" when absent or empty. */
static std::string
config_text(TiXmlElement *element, const std::string &field)
{
    TiXmlElement *child = element->FirstChildElement(field);
    return child != nullptr && child->GetText() != nullptr ? child->GetText() : "";
}

TEST(Sections, TheDefaultConfigurationLoadsIntoEverySection)
{
    sections_ready();
    ASSERT_EQ(config_load(true, CONFIG_FILE), 1);

    /* Compare every section with the file itself, so the test follows the
     * shipped defaults rather than a copy of them. */
    TiXmlDocument file;
    ASSERT_TRUE(file.LoadFile(CONFIG_FILE));
    TiXmlElement *root = file.FirstChildElement("pelmora");
    ASSERT_NE(root, nullptr);
    for (const SectionCase &c : section_cases) {
        SCOPED_TRACE(c.name);
        TiXmlElement *element = root->FirstChildElement(c.name);
        ASSERT_NE(element, nullptr) << "the default configuration should name every section";
        Section *section = c.global();
        section->read_lock();
        for (const Field &field : section->fields) {
            SCOPED_TRACE(field.name);
            if (field.enabled) {
                EXPECT_EQ(field.text, config_text(element, field.name));
            }
        }
        for (const Subsection &subsection : section->subsections) {
            SCOPED_TRACE(subsection.name);
            size_t n_items = 0;
            for (TiXmlElement *item = element->FirstChildElement(subsection.name); item != nullptr;
                 item = item->NextSiblingElement(subsection.name))
                n_items++;
            EXPECT_EQ(subsection.items.size(), n_items);
        }
        section->unlock();
    }

    /* Typed values reach the getters and the Items. */
    TiXmlElement *general = root->FirstChildElement("general");
    EXPECT_EQ(general_section->hostname_get(), config_text(general, "hostname"));
    EXPECT_EQ(general_section->tmpdir_get(), config_text(general, "tmpdir"));
    EXPECT_EQ(general_section->linelength_get(), atoi(config_text(general, "linelength").c_str()));
    EXPECT_EQ(general_section->poolsize_get(), atoi(config_text(general, "poolsize").c_str()));
    EXPECT_EQ(general_section->pooltimeout_get(),
              atoi(config_text(general, "pooltimeout").c_str()));

    TiXmlElement *listen = root->FirstChildElement("network")->FirstChildElement("listen");
    ASSERT_NE(listen, nullptr) << "the default configuration should listen somewhere";
    /* Copied under the lock, checked after it, so a failed check never
     * leaves the section locked. */
    network_section->read_lock();
    const Subsection *listeners = network_section->subsection_get("listen");
    size_t n_listeners = listeners != nullptr ? listeners->items.size() : 0;
    FieldVector first;
    if (n_listeners > 0)
        first = listeners->items.front().fields;
    network_section->unlock();
    ASSERT_GT(n_listeners, 0u);
    ASSERT_EQ(first.size(), 4u); /* enabled, comment, port, address */
    EXPECT_EQ(first[2].number, atoi(config_text(listen, "port").c_str()));
    EXPECT_EQ(first[3].text, config_text(listen, "address"));
}
