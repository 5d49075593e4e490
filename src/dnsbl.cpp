/*
 * dnsbl.cpp - the "dnsbl" section: the DNS blacklists. It holds its
 * configuration only; its rules are not evaluated yet.
 */
#include "dnsbl.h"

DnsblSection *dnsbl_section = nullptr;

DnsblSection::DnsblSection() : Section("dnsbl", SECTION_LOCK_RW) {}

void
DnsblSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
