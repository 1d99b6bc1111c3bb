// What the process asks of the system once at start-up, so that no number of
// connections leaves a job without descriptors and large request bodies do
// not leave memory behind.
#pragma once

// Raises the soft limit of open files to the hard limit (under systemd the
// unit's LimitNOFILE=, rather than the soft default of 1,024).
void raiseOpenFileLimit();

// Makes every allocation from 256 KiB up a mapping of its own, returned to the
// system when freed, instead of memory that the allocator keeps.
void returnLargeBuffersToTheSystem();
