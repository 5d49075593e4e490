/*
 * dnsbl.h - the "dnsbl" section: DNS blacklists. A request whose domain is
 * listed under the configured blacklist zone is answered with a block page
 * before anything is fetched.
 */
#pragma once

#include <string>

#include "section.h"
#include "stages.h"

class Filebuf;
struct CONNECTION_T;

/*
 * DnsblSection - "dnsbl". Global options by position: enabled (BOOL),
 * template (STRING), zone (STRING), listed_addresses (IP_RANGE_LIST); no rule
 * lists. The options are read at every check, so update() has nothing to
 * compile. The constructor registers dnsbl_reqcheck() at PROC_REQUEST_FILTER.
 */
class DnsblSection : public Section
{
  public:
    DnsblSection();
    void update() override;

    /* check_and_block() - looks <conn>'s domain (dnsbl_domain() of its host)
     * up as "<domain>.<zone>" and blocks the request when the first address
     * of the answer lies in listed_addresses: logs "domain <host> is
     * blacklisted", sets FILTER ("DNS BlackList") and DNSBL_IP (REASON
     * erased), sends the section's template (else "blocked") and fills the
     * access-log record (filter "DNSBL", reason the address, TCP_DENIED,
     * DIRECT, peer host "pelmora", status 403). Nothing is looked up when the
     * section is disabled, the request bypasses the DNS blacklist, the zone
     * or the address list is empty, or the request has no host. The options
     * are copied under the read lock and the look-up made after releasing
     * it. Returns 1 when the request was blocked and answered, else 0 (also
     * when the name does not resolve). */
    int check_and_block(CONNECTION_T *conn);
};

/* dnsbl_domain() - the part of <host> a blacklist is asked about: what
 * follows the second "." from the end, or the whole host when it has fewer
 * than two dots, or when that dot is its second character (a one-letter
 * first label of three). An address is cut like a name. */
std::string dnsbl_domain(const std::string &host);

/* dnsbl_reqcheck() - stage PROC_REQUEST_FILTER (the runner keeps requests to
 * the web interface and those bypassing the DNS blacklist away):
 * check_and_block(), DONE when it blocked and answered. */
StageResult dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *fb);

extern DnsblSection *dnsbl_section;
