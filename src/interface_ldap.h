/*
 * interface_ldap.h - the web interface's LDAP pages: "/ldap" (the DN cache
 * and each user's LDAP profiles), the text of "/ldapcache" and "/password"
 * (the protected form of a bind password).
 */
#pragma once

class CGIMap;
class Filebuf;
struct CONNECTION_T;
struct Module;

/* interface_ldap_page() - the "ldap" page: the look-up form, the whole DN
 * cache ("show"), or the rows of the comma-separated names in "upn". */
void interface_ldap_page(Filebuf *page, const CGIMap &form);

/* interface_ldap_cache_body() - the DN cache as text, for "/ldapcache":
 * login, tab, DN, and a tab with the profiles joined by "," when there are
 * some; one line each. */
void interface_ldap_cache_body(Filebuf *page);

/* interface_ldap_password_page() - the "password" page: the form, or the
 * protected form of the password entered twice in "scode" and "scode1". */
void interface_ldap_password_page(Filebuf *page, const CGIMap &form);

/* "/ldap" and "/password" in the signature of the interface's pages. */
void interface_page_ldap(Filebuf *page, CGIMap &form, CONNECTION_T *conn);
void interface_page_password(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* interface_ldap_module - joins "/ldap", "/password" and "/ldapcache" (a
 * text response of its own). */
extern const Module interface_ldap_module;
