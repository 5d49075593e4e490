/*
 * dnsbl.h - the "dnsbl" section: the DNS blacklists. For now it holds its
 * configuration only (global options and Items as loaded); its rules are not
 * evaluated yet.
 */
#pragma once

#include "section.h"

/* DnsblSection - "dnsbl"; update() compiles nothing yet. */
class DnsblSection : public Section
{
  public:
    DnsblSection();
    void update() override;
};

extern DnsblSection *dnsbl_section;
