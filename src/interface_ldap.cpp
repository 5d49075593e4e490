/*
 * interface_ldap.cpp - the web interface's LDAP pages: "/ldap" (the DN cache,
 * whole or for the names asked for, with each user's LDAP profiles),
 * "/ldapcache" (the DN cache as text) and "/password" (a bind password made
 * into its protected form under the key file).
 *
 * Every page reads the DN cache through copies (dn_cache_search(),
 * dn_cache_list()) and holds no lock while it writes; the password page
 * reads the key file name under the section's read lock only.
 */
#include "interface_ldap.h"

#include <strings.h>

#include <cctype>
#include <ctime>
#include <string>

#include <openssl/crypto.h>

#include "connection.h"
#include "dn_cache.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "ldap_password.h"
#include "ldap_profile.h"
#include "registry.h"
#include "section.h"

static void interface_ldap_row_add(Filebuf *page, bool is_even, const std::string &name,
                                   const std::string &domain, const std::string &profiles);
static std::string interface_ldap_profiles_html(const StringList &profiles);

/*---------------------------------------------------------------- pages ---*/
void
interface_ldap_page(Filebuf *page, const CGIMap &form)
{
    // The same name may carry several comma-separated logins; each one is looked up separately
    // further down.
    const std::string &upn = form["upn"];
    // The hidden "show" field goes with every submit of the form, so submitting with an empty box
    // lists the whole cache. The comparison ignores case.
    bool is_show = strcasecmp(form["show"].c_str(), "yes") == 0;
    interface_dialog_start(page, "Ldap");
    // The entered names are escaped before they go back into the value attribute, so the box shows
    // on the next page what was typed.
    page->Addf("<tr><td><form method=\"POST\" action=\"ldap\">\n"
               "Enter the Login Attributes to identify DN "
               "<input type=\"text\" name=\"upn\" size=\"60\" value=\"%s\">\n"
               "<input type=\"hidden\" name=\"show\" value=\"yes\">\n"
               "<input type=\"submit\" value=\"Show\">\n</form></td></tr>\n</table>\n",
               interface_escape(upn).c_str());
    // On a first visit, with no names and no "show", only the form is written, and the results
    // table is never opened.
    if (upn.empty() && !is_show)
        return;
    page->Addf("<table class=\"list\" align=\"center\">\n"
               "<tr class=\"listhead\"><td>Login Attribute</td><td>LDAP Domain</td>"
               "<td>LDAP Profiles</td></tr>\n");
    // Rows alternate between the "listeven" and "listodd" classes, starting with "listeven".
    bool is_even = true;
    if (!upn.empty()) {
        // Each piece is trimmed of spaces only, not tabs. A piece made only of spaces is skipped
        // without flipping the row parity, so "alice, ,bob " gives two rows, "alice" then "bob".
        for (const std::string &raw : StringList(upn, ',')) {
            std::string name = raw;
            size_t first = name.find_first_not_of(' ');
            if (first == std::string::npos)
                continue;
            // The length is last minus first plus one. For "  bob " the first is 2 and the last is
            // 4, which gives "bob".
            name = name.substr(first, name.find_last_not_of(' ') - first + 1);
            LdapUser user;
            // A found user's row shows the cached login, not the typed text. An unknown name is
            // echoed back with placeholder domain and profile cells.
            if (dn_cache_search(dn_cache_table, name.c_str(), &user))
                interface_ldap_row_add(page, is_even, user.login, user.domain,
                                       interface_ldap_profiles_html(user.profiles));
            else
                interface_ldap_row_add(page, is_even, name, "No matching Domain",
                                       "No matching groups");
            is_even = !is_even;
        }
    } else {
        for (const LdapUser &user : dn_cache_list(dn_cache_table)) {
            interface_ldap_row_add(page, is_even, user.login, user.domain,
                                   interface_ldap_profiles_html(user.profiles));
            is_even = !is_even;
        }
    }
    page->Addf("</table>\n");
}

void
interface_ldap_cache_body(Filebuf *page)
{
    // Each user gives one line. The third, tab-separated field appears only when the user has
    // profiles, so users without profiles have two fields.
    for (const LdapUser &user : dn_cache_list(dn_cache_table)) {
        std::string line = user.login + "\t" + user.dn;
        if (!user.profiles.empty())
            line += "\t" + user.profiles.join(",");
        line += "\n";
        page->Add(line.data(), line.size());
    }
}

void
interface_ldap_password_page(Filebuf *page, const CGIMap &form)
{
    const char *heading = "Generate Encrypted Password";
    interface_dialog_start(page, heading);
    // The form is shown only when neither field was posted. A post that carries just one of the
    // fields goes on to the checks below.
    if (!form.has("scode") && !form.has("scode1")) {
        page->Addf("<tr><td><form method=\"POST\" action=\"password\">\n"
                   "Password <input type=\"password\" name=\"scode\" size=\"30\"><br>\n"
                   "Confirm Password <input type=\"password\" name=\"scode1\" size=\"30\"><br>\n"
                   "<input type=\"submit\" value=\"Generate\">\n</form></td></tr>\n</table>\n");
        return;
    }
    const std::string &password = form["scode"];
    const char *back = "<br><a href=\"/password\">Back</a>";
    // An empty password and a mismatch get the same message. Both end the page with a link back to
    // the blank form.
    if (password.empty() || password != form["scode1"]) {
        page->Addf("<tr><td>The Entered <font><B>\"Password\"</b></font> and the "
                   "<font><B>\"Confirm Password\"</b></font> fields do not match or, are "
                   "empty.%s</td></tr>\n</table>\n",
                   back);
        return;
    }
    for (char c : password) {
        // The cast to unsigned char keeps bytes above 127 a valid argument to isalnum.
        if (!isalnum(static_cast<unsigned char>(c))) {
            page->Addf("<tr><td>Please use only <font><B>Alphanumeric Characters.</b></font>%s"
                       "</td></tr>\n</table>\n",
                       back);
            return;
        }
    }
    // Without an LDAP section the key file name is empty, and that empty name is what the loader
    // is given.
    std::string keyfile = ldap_section != nullptr ? ldap_section->keyfile_get() : "";
    unsigned char key[LDAP_KEY_BYTES];
    std::string error;
    std::string protected_form;
    if (ldap_password_key_load(keyfile, true, key, &error))
        protected_form = ldap_password_protect(key, password);
    // The key bytes are wiped on every path after the load attempt, whether it worked or not,
    // before anything is written.
    OPENSSL_cleanse(key, sizeof(key));
    // An empty result from either the load or the protection ends in this message. The text of
    // error is whatever the loader left in it.
    if (protected_form.empty()) {
        page->Addf("<tr><td>The password cannot be protected: key file %s: %s%s</td></tr>\n"
                   "</table>\n",
                   interface_escape(keyfile).c_str(), interface_escape(error).c_str(), back);
        return;
    }
    page->Addf("<tr><td>Paste this into the Bind password of the directory entry:<br>\n"
               "<tt id=\"protected\">%s</tt>%s</td></tr>\n</table>\n",
               protected_form.c_str(), back);
}

/*------------------------------------------------------------- joining ---*/
void
interface_page_ldap(Filebuf *page, CGIMap &form, CONNECTION_T *)
{
    // This adapter gives the shared page signature to the page function, passing the form as const
    // and ignoring the connection.
    interface_ldap_page(page, form);
}

void
interface_page_password(Filebuf *page, CGIMap &form, CONNECTION_T *)
{
    interface_ldap_password_page(page, form);
}

/* "/ldapcache": the DN cache as text, dated now, never kept alive. */
static void
interface_page_ldapcache(Filebuf *page, CGIMap &, CONNECTION_T *conn)
{
    // The content type and date headers are set only when a response object exists. Keep-alive is
    // turned off in either case.
    if (conn->response != nullptr) {
        header_text_set(&conn->response->content_type, "text/xml");
        std::string now = interface_http_date(time(nullptr));
        header_text_set(&conn->response->last_modified, now.c_str());
    }
    conn->keepalive_client = 0;
    interface_ldap_cache_body(page);
}

// Slots 41 and 42 put the two labelled pages in row 4, columns 1 and 2, of the menu. "/ldapcache"
// has no label, so it stays out of the menu, and as a raw page it writes its own response.
const Module interface_ldap_module = {
    .name = "LDAP pages",
    .pages = {{"/ldap", "Show LDAP Profiles", 41, interface_page_ldap, 0, 13},
              {"/password", "Encrypt Password", 42, interface_page_password, 0, 14},
              {"/ldapcache", nullptr, 0, interface_page_ldapcache, PAGE_RAW}},
};

/*-------------------------------------------------------------- helpers ---*/
static void
interface_ldap_row_add(Filebuf *page, bool is_even, const std::string &name,
                       const std::string &domain, const std::string &profiles)
{
    // Name and domain are escaped here. Profiles arrive as HTML already built, so they are not
    // escaped again.
    page->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td></tr>\n",
               is_even ? "listeven" : "listodd", interface_escape(name).c_str(),
               interface_escape(domain).c_str(), profiles.c_str());
}

static std::string
interface_ldap_profiles_html(const StringList &profiles)
{
    std::string html;
    // Each profile is escaped, shown in bold and followed by a line break. An empty list gives an
    // empty cell.
    for (const std::string &profile : profiles)
        html += "<b>" + interface_escape(profile) + "</b><br>";
    return html;
}
