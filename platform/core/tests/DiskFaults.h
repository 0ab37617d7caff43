// Faults of the disk for the platform's tests: the test program that links DiskFaults.cpp takes the
// C library's rename and fsync in its own place, and hands each call on unchanged unless a fault
// below is set. Link it into this test program only, never into the agent.
#pragma once

namespace platformtest {

// Every later fsync of a folder fails with `err` (0: none fails).
void FailFolderSyncs(int err);
// Every later fsync of a regular file fails with `err` (0: none fails).
void FailFileSyncs(int err);
// The process ends at once (as a kill would end it) when it renames a file whose name begins with
// ".pvx-": the moment between a hidden name's making and the replacement it is made for.
void DieAtHiddenNameRename(bool die);
// Where a process ends, as a kill ends it, while it makes a named temporary ".pvx-XXXXXX".
enum class NamedTemporaryDeath {
    Never,
    AtTheLedgerWrite, // when it opens the ledger to record something
    AfterTheFile,     // just after the file is made
};
void DieWhileMakingANamedTemporary(NamedTemporaryDeath moment);

} // namespace platformtest
