// The entries a signing run puts into the personal store for itself, and the
// clean-up of what a run that died before taking its entry out left there.
//
// A run marks its entry before it writes it: an empty file
// <thumbprint>.run-<pid>-<start time> beside <thumbprint>.der names the run's
// process (base/ProcessStamp.h). At its end the run takes the certificate
// out before the mark. A kill at any point thus leaves nothing, a mark, a
// mark with its certificate, or a temporary file of a writer that is gone,
// and the clean-up knows each of them.
//
// An entry is the user's when no run marks it or when it has a key file. An
// import makes a marked entry the user's by taking the marks off before it
// writes; killed in between, it leaves the same certificate unmarked, which
// is what the user asked for.
//
// Nothing here prints; failures set the last error and return false.
#pragma once

#include <string>

namespace tmrk {

// Marks the entry as this run's, before its certificate is written.
[[nodiscard]] bool MarkRunEntry(const std::string& dir, const std::string& thumbprint);

// Takes this run's mark off, once its certificate is gone. True when there
// was none.
[[nodiscard]] bool UnmarkRunEntry(const std::string& dir, const std::string& thumbprint);

// Makes the entry the user's: takes every run's mark off it, the marks of
// runs still at work included.
[[nodiscard]] bool ClaimStoreEntry(const std::string& dir, const std::string& thumbprint);

// In the store open as dirFd, removes what runs that are gone left: the
// certificates that only they marked (never one with a key file), then their
// marks, and the temporary files of writers that are gone. A live process's
// files stay. Each failure is traced and the rest goes on; a certificate
// that cannot be removed keeps its marks, so a later clean-up tries again.
void RemoveDeadRunLeftovers(int dirFd);

}  // namespace tmrk
