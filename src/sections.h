/*
 * sections.h - builds every configuration section object, once, in the fixed
 * order of the start-up sequence.
 */
#pragma once

/* sections_create() - constructs the 25 sections in this order and sets their
 * globals: access, url-filtering, cache, general, dnsbl, network,
 * header-filtering, templates, cookies-filtering, ldap, rewrite, icap, fprot,
 * kaspersky, sophie, cProfiles, ftp, profiles, mime-filtering, redirect,
 * keywords-filtering, forward, limits, clamav, urlblacklist. Constructors
 * that register processors do so in this order, which is therefore the order
 * in which processors of one stage run.
 *
 * Call once, during start-up, after the section file is loaded (each
 * constructor reads its declaration from it; a missing one stops the
 * process). The sections live until the process ends. */
void sections_create();
