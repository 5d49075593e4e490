/*
 * network.cpp - the "network" section: the listening addresses and ports.
 * It holds its configuration only; its rules are not evaluated yet.
 */
#include "network.h"

NetworkSection *network_section = nullptr;

NetworkSection::NetworkSection() : Section("network", SECTION_LOCK_RW) {}

void
NetworkSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
