/*
 * modules.h - the modules of the proxy in the order they join, and their
 * start at the points of the start-up sequence.
 */
#pragma once

struct Module;

/* modules_join() - joins every module, in order. Once, before the
 * configuration is loaded. */
void modules_join();

/* modules_start() - starts <module>: its start routine, then its timers and
 * threads; its stop routine joins the orderly stop and its hang-up routine
 * the SIGHUP routines. A module starts once; a second call does nothing. */
void modules_start(const Module *module);

/* modules_start_services() - starts every joined module not started yet, in
 * join order: the last step of the start-up before it accepts clients. */
void modules_start_services();
