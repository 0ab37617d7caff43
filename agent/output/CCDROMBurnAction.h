// The disc output action: writes a DICOMDIR for a folder of downloaded DICOM files, builds the
// disc file tree of the folder's top level and burns it (CCDBurning), reporting to the download
// dialog by window messages. Also the DICOMDIR-only writer of a download and of "-dicomdir".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DovrelBase/cpp/Outcome.h"
#include "output/CCDBurning.h"
#include "transfer/jobs/CActionEvent.h"

class DicomDirBuilder;
class DicomDirInterface;
class StopWatch;
namespace platform {
class LinkBound;
class VisitedFolders;
} // namespace platform

class CCDROMBurnAction : public CActionEvent {
public:
    CCDROMBurnAction();
    explicit CCDROMBurnAction(TransferJobOwner* owner);
    ~CCDROMBurnAction() override;

    // DICOMDIR, disc tree, burn.
    void Execute() override;
    std::string GetJobType() override { return "CCDROMBurnAction"; }
    std::string GetLogCategory() override { return "CDROMBurnAction"; }
    std::string Dump(const std::string& indent) override;
    // Queues a copy of this action on the owner's "PostProcessing" queue.
    void Prepare(const std::string& caller) override;

    void SetInputDir(std::string folder) { InputDir = std::move(folder); }
    // Appends "DIR:<folder>" and "FILE:<path>" entries for `folder` (subfolders first when
    // `recursive`); hidden files are left out, every real folder is loaded once, and links that lead
    // outside `folder`, to a folder or to nothing are left out with a warning.
    void LoadFiles(const std::string& folder, const std::string& pattern, bool recursive);
    // Writes the DICOMDIR "<folder>/<name>" from Files through `dicomDir`. True when a DICOMDIR
    // was written; false (with a warning) when it was not, also when there is no folder.
    bool CreateDicomDirectoryObject(const std::string& where, bool verbose, uint32_t mode,
                                    DicomDirBuilder& dicomDir, const std::string& folder,
                                    const std::string& name);
    // The same, with a failure the toolkit throws told as the DICOMDIR's failure (false), never
    // leaving the writer.
    bool CreateDicomDirectoryGuarded(const std::string& where, bool verbose, uint32_t mode,
                                     DicomDirBuilder& dicomDir, const std::string& folder,
                                     const std::string& name);
    // Writes "<folder>/DICOMDIR". True when written.
    bool WriteDicomDir(const std::string& where, bool verbose, uint32_t mode, const std::string& folder);
    // Writes "<folder>/<name>" and, once it is written, its text dump. True when written.
    bool GenerateDicomDirectory(const std::string& folder, const std::string& name, uint32_t mode);
    // Writes the text dump "<folder>/<name>.txt" of a DICOMDIR.
    // Writes the DICOMDIR's dump beside it; false (DicomDirFailure set) only when its folder cannot be
    // settled, for a dump that was not written is logged and no failure of the run.
    bool DumpDicomDir(const std::string& folder, const std::string& name);
    // The "-dicomdir" start-up option: DICOMDIR.STD (mode 0) and DICOMDIR.OPT (mode 1) with their
    // dumps in `folder`, from the files below it but these four (an earlier run's). Success when
    // both were written; otherwise why not in words ("see the log" when the log alone says it).
    // `summaries`, when given, gets the end line of each DICOMDIR written that leaves images out.
    static Outcome TestDicomDirInterface(const std::string& folder,
                                         std::vector<std::string>* summaries = nullptr);
    // The options every DICOMDIR is written with: files taken as the server sent them (no backup,
    // no encoding, resolution, transfer-syntax or file-format checks), missing type 1 values
    // invented; mode 0 adds each file without checking it against the records already there.
    static void SetDicomDirOptions(DicomDirInterface& dicomDir, uint32_t mode);

    // The folder that receives the DICOMDIR and whose content goes on the disc.
    std::string InputDir;
    // The burner, owned.
    std::unique_ptr<::CCDBurning> CCDBurning;
    // "DIR:<folder>" and "FILE:<path>" entries.
    std::vector<std::string> Files;
    // DICOMDIR application profile (General Purpose DVD with JPEG).
    int32_t DicomApplicationProfile = 1;

    // Outcome of the last Execute: the burner's result (-2 before any burn) and whether the
    // DICOMDIR was written. The action reports success only when both are good.
    int BurnResult = -2;
    bool DicomDirWritten = false;
    bool Succeeded = false;
    // Why the last DICOMDIR was not written, in words ("the disk holding /x is full"); empty after
    // one was written.
    std::string DicomDirFailure;
    // The end line of the last DICOMDIR written that leaves images out: how many it holds and why
    // the others are not in it ("DICOMDIR: 31 of 81 images; 50 refused by the General Purpose
    // profile, see the log"); empty when it holds every image.
    std::string DicomDirSummary;
    // The files of the DICOMDIR are the download's own, which names what it writes: a file whose
    // name cannot stand as a file ID is given one (renamed in place, or moved to the DICOMDIR's
    // folder) and referenced. Otherwise (a user's own files) such a file is never renamed: it is
    // left out and named in DicomDirSummary. WriteDicomDir sets it, GenerateDicomDirectory clears it.
    bool NamesItsFiles = false;

private:
    struct DicomDirRun;
    void Initialise();
    // The steps of CreateDicomDirectoryObject.
    bool IsDicomDirFolder(const std::string& folder, const std::string& caller);
    bool OpenDicomDirFiles(DicomDirRun& run);
    bool StartDicomDir(DicomDirBuilder& dicomDir, DicomDirRun& run);
    int AddFilesToDicomDir(DicomDirBuilder& dicomDir, DicomDirRun& run, ::StopWatch& addLoop);
    bool AddFileToDicomDir(DicomDirBuilder& dicomDir, DicomDirRun& run, int index,
                           const std::string& relative);
    // Counts and logs a file left out because another file added its image first.
    void NoteCopyLeftOut(const DicomDirBuilder& dicomDir, DicomDirRun& run, const std::string& relative);
    bool WriteDicomDirFile(DicomDirBuilder& dicomDir, DicomDirRun& run, int goodFiles, ::StopWatch& write);
    bool PlaceDicomDir(DicomDirRun& run);
    // Notes why the DICOMDIR of `run` was not written: a full disk when its disk has no room left
    // (a write the toolkit saw fail, or did not see), else `otherwise`.
    void FailDicomDir(const DicomDirRun& run, const std::string& otherwise);
    void LoadFolder(const std::string& folder, const std::string& pattern, bool recursive,
                    platform::VisitedFolders& visited, const platform::LinkBound& bound);
};
