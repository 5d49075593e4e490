/*
 * sections.cpp - construction of every configuration section in the fixed
 * start-up order.
 */
#include "sections.h"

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
#include "sophie.h"
#include "template.h"
#include "urlbl.h"

// Builds each section with new and stores it in its global; nothing here frees them. Each
// constructor reads its declaration from sectionxml, so sectionfile_load() must have run first,
// and sectionfile_free() only after this returns.
void
sections_create()
{
    /* The order matters: processors of one stage run in the order their
     * sections registered them. */
    access_section = new AccessSection();
    // If url-filtering and cache register processors in one stage, url-filtering's run first,
    // because this constructor runs earlier.
    filter_section = new FilterSection();
    cache_section = new CacheSection();
    // Until this assignment, serverpool_general_limits() falls back to 64 entries and 30 seconds;
    // after it, the pool takes its size and timeout from this section.
    general_section = new GeneralSection();
    dnsbl_section = new DnsblSection();
    network_section = new NetworkSection();
    header_section = new HeaderSection();
    template_section = new TemplateSection();
    cookie_section = new CookieSection();
    ldap_section = new LdapSection();
    rewrite_section = new RewriteSection();
    icap_section = new ICAPSection();
    fprot_section = new FProtSection();
    kaspersky_section = new KasperskySection();
    sophie_section = new SophieSection();
    cprofiles_section = new CPROFILES_Section();
    ftp_section = new FtpSection();
    profile_section = new ProfileSection();
    mime_section = new MimeSection();
    redirect_section = new RedirectSection();
    keyword_section = new KeywordSection();
    forward_section = new ForwardSection();
    limit_section = new LimitSection();
    clamav_section = new ClamAVSection();
    // This is the 25th and last section, so the section file is no longer needed once this
    // constructor returns.
    urlbl_section = new URLBLSection();
}
