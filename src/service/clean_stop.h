// The clean stop on SIGTERM and SIGINT. The signals are not handled
// asynchronously: every thread blocks them and main waits for them, so that
// the stop runs as ordinary code. Also the one line that says what it did.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// starts from then on: call first in main, before any thread exists, so that
// only waitForStopSignal takes them. The programs the service starts get an
// empty signal mask of their own (see child.cpp).
Status blockStopSignals();

// Waits for SIGTERM or SIGINT (one that arrived before counts too) and
// returns its number.
int waitForStopSignal();

// "stopping on SIGTERM: 1 running job interrupted, 2 waiting jobs kept in the
// journal"; without a journal the waiting jobs are "lost".
std::string stopLine(int signal, std::size_t interrupted, std::size_t waiting, bool journal);
