/*
 * ldap_fuzz.cpp - libFuzzer target for what the directory layer makes of
 * texts from outside: user names as clients send them, and DNs, login
 * attribute values and group DNs as a directory returns them. The input's
 * lines are, in order: a user name (also the value of a login attribute),
 * a DN, the domain of the directory entry, a group DN, a look-up name, and
 * a protected bind password; missing lines are empty.
 *
 * Checks that the user search escapes the name so that it reads back to
 * itself and cannot add a filter term; that DN components are trimmed,
 * non-empty parts of the DN; that a login value keeps its login and domain;
 * that a user's profiles hold the DN's and the group's components once
 * each; that the DN cache finds a stored user under its login (any case)
 * and its domain forms, finds nobody else for a look-up name, and forgets
 * the user when told to; and that a protected password is never recovered
 * unless it was made with the key, while one made with it always is.
 */
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dn_cache.h"
#include "fuzz_util.h"
#include "ldap_password.h"
#include "ldap_profile.h"

static const unsigned char fuzz_key[LDAP_KEY_BYTES] = {
    0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

/* The user search for <user>: exactly "(|(uid=V)(mail=V))", V the escaped
 * name, which reads back to <user> and holds no bare filter character. */
static void
fuzz_user_filter(const std::string &user)
{
    LdapAuth entry;
    entry.loginattributes = StringList("uid,mail", ',');
    std::string filter = ldap_user_filter(entry, user.c_str());
    fuzz_check(filter.size() >= 16 && filter.compare(0, 7, "(|(uid=") == 0 &&
                   filter.compare(filter.size() - 2, 2, "))") == 0,
               "the search's frame");
    size_t middle = filter.find(")(mail=");
    fuzz_check(middle != std::string::npos, "the search's second term");
    std::string value = filter.substr(7, middle - 7);
    fuzz_check(filter == "(|(uid=" + value + ")(mail=" + value + "))",
               "the terms differ or the name added one");
    std::string back;
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        fuzz_check(c != '*' && c != '(' && c != ')' && c != '\0', "a bare filter character");
        if (c != '\\') {
            back += c;
            continue;
        }
        fuzz_check(i + 2 < value.size() && isxdigit(static_cast<unsigned char>(value[i + 1])) &&
                       isxdigit(static_cast<unsigned char>(value[i + 2])),
                   "a backslash without two hex digits");
        back += static_cast<char>(strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
    }
    fuzz_check(back == user, "the escaped name reads back differently");
}

static void
fuzz_components(const std::string &dn, const StringList &parts)
{
    fuzz_check(parts.size() <= static_cast<size_t>(std::count(dn.begin(), dn.end(), ',')) + 1,
               "more components than commas allow");
    for (const std::string &part : parts) {
        fuzz_check(!part.empty(), "an empty component");
        fuzz_check(part.front() != ' ' && part.front() != '\t' && part.back() != ' ' &&
                       part.back() != '\t',
                   "a component keeps its blanks");
        fuzz_check(dn.find(part) != std::string::npos, "a component that is not in the DN");
    }
}

static bool
fuzz_no_twice(const StringList &list)
{
    std::vector<std::string> sorted(list.begin(), list.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

static void
fuzz_login_and_profiles(const std::string &value, const std::string &dn,
                        const std::string &entry_domain, const std::string &group_dn,
                        std::string *login, std::string *domain)
{
    *login = value;
    *domain = entry_domain;
    bool taken = ldap_login_value(entry_domain, value, login, domain);
    size_t at = value.find('@');
    if (!taken) {
        fuzz_check(at != std::string::npos && !entry_domain.empty() &&
                       strcasecmp(entry_domain.c_str(), value.c_str() + at + 1) != 0,
                   "a value of this domain refused");
        return;
    }
    if (at == std::string::npos)
        fuzz_check(*login == value && *domain == (entry_domain.empty() ? "_NA_" : entry_domain),
                   "a plain login value changed");
    else
        fuzz_check(*login + "@" + *domain == value, "login and domain are not the value's");

    LdapGroupPool pool;
    pool.user_insert(*login, dn, *domain);
    pool.user_insert(*login, dn, *domain);
    fuzz_check(pool.users.size() == 1, "the same user collected twice");
    StringList own = ldap_dn_components(dn);
    fuzz_components(dn, own);
    pool.group_insert(dn, "", group_dn);
    const StringList &profiles = pool.users[0].profiles;
    fuzz_check(fuzz_no_twice(profiles), "a profile twice");
    for (const std::string &part : own)
        fuzz_check(profiles.has(part), "a component of the user's DN missing");
    StringList group = ldap_dn_components(group_dn);
    fuzz_components(group_dn, group);
    for (const std::string &part : group)
        fuzz_check(profiles.has(part), "a component of the group missing");
    fuzz_check(profiles.size() <= own.size() + group.size(), "a profile from nowhere");
}

static std::string
fuzz_upper(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

/* The login part of a look-up name and its domain ("" for none). */
static void
fuzz_split(const std::string &name, std::string *login, std::string *domain)
{
    size_t at = name.find('@'), backslash = name.find('\\');
    if (at != std::string::npos) {
        *login = name.substr(0, at);
        *domain = name.substr(at + 1);
    } else if (backslash != std::string::npos) {
        *domain = name.substr(0, backslash);
        *login = name.substr(backslash + 1);
    } else {
        *login = name;
        domain->clear();
    }
}

static void
fuzz_dn_cache(const std::string &login, const std::string &dn, const std::string &domain,
              const std::string &name)
{
    static DN_CACHE_TABLE *table = dn_cache_create(7);
    dn_cache_expire(table, 0, 0);
    const std::string c_login = login.substr(0, login.find('\0'));
    const std::string c_name = name.substr(0, name.find('\0'));
    for (const std::string &text : {c_login, c_name}) {
        unsigned key = dn_cache_key(7, text.c_str());
        fuzz_check(key < 7, "a bucket past the table");
        fuzz_check(dn_cache_key(7, fuzz_upper(text).c_str()) == key, "the bucket depends on case");
    }

    LdapUser user;
    user.login = c_login;
    user.dn = dn;
    user.domain = domain;
    user.profiles = ldap_dn_components(dn);
    dn_cache_store(table, user, 1000);
    dn_cache_store(table, user, 1001);
    fuzz_check(dn_cache_list(table).size() == 1, "the same user stored twice");

    LdapUser found;
    const bool is_plain = !c_login.empty() && c_login.find_first_of("@\\") == std::string::npos;
    if (is_plain) {
        for (const std::string &text : {c_login, fuzz_upper(c_login)}) {
            fuzz_check(dn_cache_search(table, text.c_str(), &found) && found.dn == dn,
                       "a stored user not found under the login");
        }
        const std::string c_domain = domain.substr(0, domain.find('\0'));
        if (!c_domain.empty() && c_domain.find_first_of("@\\") == std::string::npos) {
            std::string forms[] = {c_login + "@" + c_domain, c_domain + "\\" + c_login};
            for (const std::string &text : forms)
                fuzz_check(dn_cache_search(table, text.c_str(), &found) && found.dn == dn,
                           "a stored user not found under login and domain");
        }
    }
    std::string name_login, name_domain;
    fuzz_split(c_name, &name_login, &name_domain);
    bool should_find = !c_name.empty() && strcasecmp(name_login.c_str(), c_login.c_str()) == 0 &&
                       (name_domain.empty() || strcasecmp(name_domain.c_str(), domain.c_str()) == 0);
    fuzz_check(dn_cache_search(table, c_name.c_str(), &found) == should_find,
               "a look-up name finds the wrong entry");
    fuzz_check(dn_cache_user_remove(table, c_name.c_str()) == (should_find ? 1 : 0),
               "removal by name");
    fuzz_check(dn_cache_list(table).size() == (should_find ? 0u : 1u), "removal left the user");
}

static void
fuzz_password(const std::string &text, const std::string &clear)
{
    std::string recovered = "untouched";
    fuzz_check(!ldap_password_recover(fuzz_key, text, &recovered),
               "a password recovered that was not made with the key");
    fuzz_check(recovered == "untouched", "a refused password's text changed");
    std::string made = ldap_password_protect(fuzz_key, clear);
    fuzz_check(made.compare(0, 4, "gcm:") == 0, "a protected password without its mark");
    fuzz_check(ldap_password_recover(fuzz_key, made, &recovered) && recovered == clear,
               "a protected password does not come back");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    size_t at = 0;
    while (lines.size() < 5) {
        size_t lf = input.find('\n', at);
        lines.push_back(input.substr(std::min(at, input.size()), lf == std::string::npos
                                                                     ? std::string::npos
                                                                     : lf - at));
        at = lf == std::string::npos ? input.size() : lf + 1;
    }
    lines.push_back(input.substr(std::min(at, input.size())));
    const std::string &user = lines[0], &dn = lines[1], &entry_domain = lines[2],
                      &group_dn = lines[3], &name = lines[4], &password = lines[5];

    fuzz_user_filter(user.substr(0, user.find('\0')));
    std::string domain_of = ldap_user_domain(user);
    fuzz_check(user.find(domain_of) != std::string::npos, "a domain that is not in the name");

    std::string login, domain;
    fuzz_login_and_profiles(user, dn, entry_domain, group_dn, &login, &domain);
    fuzz_dn_cache(login, dn, domain, name);
    fuzz_password(password, user);
    return 0;
}
