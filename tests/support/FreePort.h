#pragma once
// Loopback TCP ports for tests, chosen so that nothing else on the machine can
// take them between the choice and the bind of the code under test.
//
// A port comes from 10000-19999, below the kernel's range for outgoing
// connections, so no program's connect() is handed it as its local port (and
// below the desktop scenarios' search from 20000), and it stays held by
// this process: a socket is bound to it exclusively (so another test process
// probing it sees it taken) and then marked for address reuse, which lets the
// node or a program this test starts (all of which set SO_REUSEADDR) bind and
// listen there. The last few dozen ports stay held; older ones are let go.

#include <cstdint>

uint16_t freeLoopbackPort();

// Two consecutive held ports; returns the first, 0 when none were found.
uint16_t freeLoopbackPortPair();

// Listens on a held port as another program would, so the node's bind there
// fails; -1 when it cannot.
int listenOnHeldPort(uint16_t port, uint32_t ip = 0);
