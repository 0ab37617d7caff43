// The names of an upload's own files in the scratch folder. The tracking id of an upload is its
// transfer code, a secret: it never goes into a file name. Each name starts with a digest of it
// instead (DownloadPaths::NameToken), the same for the same id, so that a later run of the
// transfer finds the tracker and the block files an earlier one kept:
//   "<token>.trk"                          the block tracker
//   "<token>-block-<n>.dat"                a block
//   "<token>-block-<n>-<part>.dat"         a part of a file split over several blocks
//   "<token>-...tmp", "<token>-...cmp"     copies made from them during the run
//
// Builds before this one named them after the tracking id itself; MigrateOldNames moves the files
// such a build kept for a resume to these names.
#pragma once

#include <string>

class CLog;

namespace UploadScratchNames {

// What every name of the upload `trackingId` starts with ("<token>").
std::string Token(const std::string& trackingId);
// "<token>-": the start of the names of the upload's block files and copies.
std::string Prefix(const std::string& trackingId);
// "<scratch>/<token>.trk".
std::string TrackerFile(const std::string& scratch, const std::string& trackingId);
// "<scratch>/<token>-block-<number>.dat".
std::string BlockFile(const std::string& scratch, const std::string& trackingId, const std::string& number);
// "<scratch>/<token>-block-<number>-<part>.dat".
std::string PartFile(const std::string& scratch, const std::string& trackingId, const std::string& number,
                     const std::string& part);

// The tracker and block files that an older build kept for a resume under the tracking id's own
// names ("<id>.trk", "<id>-block-<n>[-<part>].dat"), renamed to the names above, when the
// tracker of the new names is missing and one of the old exists. The block files go first and
// the tracker last, so that a run stopped half-way migrates the rest the next time. Each rename
// is atomic and never replaces a file: an old file whose new name is taken stays as it is. No
// file is deleted. Returns the number of files renamed.
int MigrateOldNames(CLog* log, const std::string& scratch, const std::string& trackingId);

} // namespace UploadScratchNames
