/*
 * dnsbl.cpp - the "dnsbl" section: the request's domain looked up under a
 * blacklist zone, the block page and its access-log record.
 *
 * DESIGN: the options are few and read at every check, copied under the read
 * lock; the DNS look-up runs with no lock held, so a configuration change
 * never waits for a slow name server. Answers go through the process-wide
 * DNS cache like any other name.
 */
#include "dnsbl.h"

#include <arpa/inet.h>

#include <string>

#include "assertion.h"
#include "blocks.h"
#include "connection.h"
#include "dns.h"
#include "filter.h"
#include "header.h"
#include "log.h"
#include "stages.h"

/* Positions of the global options. */
enum {
    DNSBL_OPTION_ENABLED = 0,
    DNSBL_OPTION_TEMPLATE,
    DNSBL_OPTION_ZONE,
    DNSBL_OPTION_LISTED,
};

static const FieldType dnsbl_global_types[] = {FieldType::BOOL, FieldType::STRING,
                                               FieldType::STRING, FieldType::IP_RANGE_LIST};

static const char DNSBL_TEMPLATE_DEFAULT[] = "blocked";
static const char DNSBL_LOG_NAME[] = "DNSBL";
static const char DNSBL_VARIABLE[] = "DNS BlackList";
static const int DNSBL_BLOCK_STATUS = 403; /* logged, and the page's status */

DnsblSection *dnsbl_section = nullptr;

DnsblSection::DnsblSection() : Section("dnsbl", SECTION_LOCK_RW)
{
    PELM_ASSERT(section_fields_match(fields, dnsbl_global_types,
                                     sizeof dnsbl_global_types / sizeof *dnsbl_global_types));
    PELM_ASSERT(subsections.empty());
    processors.Add(dnsbl_reqcheck, PROC_REQUEST_FILTER, "dnsbl_reqcheck",
                   StageScope::bypassed_by(CONN_BYPASS_DNSBL));
}

void
DnsblSection::update()
{
    /* The options are read at every check: nothing to compile. */
}

int
DnsblSection::check_and_block(CONNECTION_T *conn)
{
    if (conn == nullptr || conn->request == nullptr || conn->request->host == nullptr ||
        conn->request->host[0] == '\0' || (conn->bypass & CONN_BYPASS_DNSBL) != 0)
        return 0;

    read_lock();
    const bool is_enabled = fields[DNSBL_OPTION_ENABLED].number != 0;
    std::string zone = fields[DNSBL_OPTION_ZONE].text;
    IpRangeList listed = fields[DNSBL_OPTION_LISTED].ip_ranges;
    std::string page = fields[DNSBL_OPTION_TEMPLATE].text;
    unlock();
    if (!is_enabled || zone.empty() || listed.empty())
        return 0;

    const std::string host = conn->request->host;
    const std::string name = dnsbl_domain(host) + "." + zone;
    HOSTENT *answer = net_dns(name.c_str());
    if (answer == nullptr)
        return 0;
    const std::string address = hostent_text(answer);
    hostent_free(answer);
    IpAddress parsed;
    if (!address_parse(address, &parsed) || !listed.has(parsed))
        return 0;

    putlog(LOG_DNSBL, "domain %s is blacklisted", host.c_str());
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->variables["FILTER"] = DNSBL_VARIABLE;
    conn->variables["DNSBL_IP"] = address;
    blocks_add(BLOCKS_DNSBL);
    filter_block_send(conn, page, DNSBL_TEMPLATE_DEFAULT, DNSBL_LOG_NAME, DNSBL_BLOCK_STATUS);
    conn->log.reason = address;
    return 1;
}

std::string
dnsbl_domain(const std::string &host)
{
    size_t last = host.rfind('.');
    if (last == std::string::npos || last == 0)
        return host;
    size_t second = host.rfind('.', last - 1);
    if (second == std::string::npos || second == 1)
        return host;
    return host.substr(second + 1);
}

StageResult
dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    if (dnsbl_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    return stage_done_if(dnsbl_section->check_and_block(conn) != 0);
}
