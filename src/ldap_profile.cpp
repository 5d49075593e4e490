/*
 * ldap_profile.cpp - the "ldap" section: the LDAP directory and the LDAP
 * profiles. It holds its configuration only; its rules are not evaluated yet.
 */
#include "ldap_profile.h"

LdapSection *ldap_section = nullptr;

LdapSection::LdapSection() : Section("ldap", SECTION_LOCK_RW) {}

void
LdapSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
