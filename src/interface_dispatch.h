/*
 * interface_dispatch.h - the web interface's dispatcher: answers a request
 * the toolkit recognised (interface.h): "/template/NAME", the interface
 * grant of the access rule, the login, the page frame with its menu, and the
 * pages that the joined modules bring (registry.h), none of which it names.
 * It joins as a module whose start installs it (interface_dispatcher_set()).
 */
#pragma once

class Filebuf;
struct CONNECTION_T;
struct Module;

/* interface_dispatch() - answers the interface request of <conn>
 * completely: a template, "noaccess" (403) for a client the access rule
 * does not grant the interface, the front page's redirect, a page that
 * writes its own response, or an HTML page in the frame (the login form, or
 * the menu and the pages the path names). */
void interface_dispatch(CONNECTION_T *conn);

/* interface_dispatch_menu() - the menu into <page>: every joined page that
 * has a label, in its slot (row * 10 + column, both from 1) of a table four
 * columns wide, as many rows as the last slot needs; empty cells where no
 * page sits. */
void interface_dispatch_menu(Filebuf *page);

/* interface_dispatch_module - installs the dispatcher. */
extern const Module interface_dispatch_module;
