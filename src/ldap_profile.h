/*
 * ldap_profile.h - the "ldap" section: the LDAP directory and the LDAP
 * profiles. For now it holds its configuration only (global options and Items
 * as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* LdapSection - "ldap"; update() compiles nothing yet. */
class LdapSection : public Section
{
  public:
    LdapSection();
    void update() override;
};

extern LdapSection *ldap_section;
