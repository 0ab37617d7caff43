// The presentation contexts a store run proposes, and their log dump.
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "model/DicomLengthCheck.h"
#include "output/CStoreJob.h"

namespace {

constexpr const char* kAddContexts = "CStoreJob::addStoragePresentationContexts";
constexpr const char* kStoragePrefix = "1.2.840.10008.5.1.4.1.1";

// The storage SOP classes as suffixes after "1.2.840.10008.5.1.4.1.1" (the 54th differs between
// the two lists and is filled in separately).
constexpr const char* kStorageSuffixes[] = {
    ".9.1.3", ".88.11", ".9.4.1",  ".11.4",   ".2",      ".9.3.1",  ".88.65", ".11.2",     ".88.33",
    ".1",     ".1.3",   ".1.3.1",  ".1.2",    ".1.2.1",  ".1.1",    ".1.1.1", ".104.1",    ".2.1",
    ".4.1",   ".88.22", ".12.1.1", ".12.2.1", ".9.1.2",  ".11.1",   ".9.2.1", ".88.59",    ".4",
    ".4.2",   ".88.50", ".7.2",    ".7.3",    ".7.1",    ".7.4",    ".20",    ".77.1.5.2", ".77.1.5.1",
    ".129",   ".128",   ".88.40",  ".11.3",   ".481.4",  ".481.6",  ".481.2", ".481.1",    ".481.5",
    ".481.3", ".481.7", ".66",     ".67",     ".7",      ".66.2",   ".66.1",  ".77.1.5.3", nullptr,
    ".6.1",   ".3.1",   ".77.1.1", ".77.1.2", ".77.1.4", ".77.1.3", ".12.1",  ".12.2",     ".88.67"};
// The assertion ties the table to its 63 entries. An added or removed suffix stops the build, a
// reminder that kVariantIndex and the limit on context ids depend on the count.
static_assert(std::size(kStorageSuffixes) == 63);
// Zero-based position of the nullptr placeholder above. If an entry is inserted before it, this
// must move along, since appending a null pointer to a std::string is undefined.
constexpr size_t kVariantIndex = 53;

// Joins the prefix with each suffix in table order, so ".9.1.3" becomes
// "1.2.840.10008.5.1.4.1.1.9.1.3". Suffixes carry their own leading dot, and variantSuffix must
// too. The order matters, because context ids are later handed out along it.
std::vector<std::string> BuildStorageList(const char* variantSuffix) {
    std::vector<std::string> list;
    list.reserve(std::size(kStorageSuffixes));
    for (size_t index = 0; index < std::size(kStorageSuffixes); ++index) {
        const char* suffix = index == kVariantIndex ? variantSuffix : kStorageSuffixes[index];
        list.push_back(std::string(kStoragePrefix) + suffix);
    }
    return list;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Works on the integer value, so a result outside the known ones still gets a text. 255 marks a
// context that has not been negotiated yet; dumpPresentationContext tests for the same value.
const char* ResultText(T_ASC_P_ResultReason result) {
    switch (static_cast<int>(result)) {
    case 0:
        return "Accepted";
    case 1:
        return "User Rejection";
    case 2:
        return "No Reason";
    case 3:
        return "Abstract Syntax Not Supported";
    case 4:
        return "Transfer Syntaxes Not Supported";
    case 255:
        return "Proposed";
    default:
        return "--Invalid Result/Reason--";
    }
}

// Falls back to the UID itself when the dictionary has no name for it. The pointer must not be
// null, as a std::string is built from it.
std::string UidName(const char* uid) {
    const char* name = dcmFindNameOfUID(uid, nullptr);
    return name ? name : uid;
}

} // namespace

// Built on the first call and kept for the life of the program, so callers may hold the reference.
// It differs from the VRK list in one entry, the 54th, here "1.2.840.10008.5.1.4.1.1.9.1.1".
const std::vector<std::string>& CStoreJob::StandardStorageSOPClasses() {
    static const std::vector<std::string> list = BuildStorageList(".9.1.1");
    return list;
}

const std::vector<std::string>& CStoreJob::VrkStorageSOPClasses() {
    static const std::vector<std::string> list = BuildStorageList(".6");
    return list;
}

// A fixed list whose first three entries are the uncompressed syntaxes: implicit little endian,
// explicit little endian and explicit big endian. It has the form addPresentationContext takes as
// its transferSyntaxes argument.
const std::vector<std::string>& CStoreJob::VerificationTransferSyntaxes() {
    static const std::vector<std::string> list = {
        "1.2.840.10008.1.2",       "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",
        "1.2.840.10008.1.2.4.50",  "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.52",
        "1.2.840.10008.1.2.4.53",  "1.2.840.10008.1.2.4.54", "1.2.840.10008.1.2.4.55",
        "1.2.840.10008.1.2.4.56",  "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.58",
        "1.2.840.10008.1.2.4.59",  "1.2.840.10008.1.2.4.60", "1.2.840.10008.1.2.4.61",
        "1.2.840.10008.1.2.4.62",  "1.2.840.10008.1.2.4.63", "1.2.840.10008.1.2.4.64",
        "1.2.840.10008.1.2.4.65",  "1.2.840.10008.1.2.4.66", "1.2.840.10008.1.2.4.70",
        "1.2.840.10008.1.2.5",     "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
        "1.2.840.10008.1.2.1.99",  "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91",
        "1.2.840.10008.1.2.4.100", "1.2.840.10008.1.2.4.92", "1.2.840.10008.1.2.4.93"};
    return list;
}

OFCondition CStoreJob::addPresentationContext(T_ASC_Parameters* parameters, int contextId,
                                              const std::string& abstractSyntax,
                                              const std::vector<std::string>& transferSyntaxes) {
    // DCMTK wants an array of C strings. These pointers borrow from transferSyntaxes, so they hold
    // only while that vector is unchanged, which covers the call below.
    std::vector<const char*> syntaxes;
    syntaxes.reserve(transferSyntaxes.size());
    for (const std::string& uid : transferSyntaxes)
        syntaxes.push_back(uid.c_str());
    return ASC_addPresentationContext(parameters, static_cast<T_ASC_PresentationContextID>(contextId),
                                      abstractSyntax.c_str(), syntaxes.data(),
                                      static_cast<int>(syntaxes.size()));
}

// Builds the syntax lists first, then numbers one or two contexts for each distinct SOP class.
// sopClasses is both input and output: the storage list is appended to it, so the caller's own
// classes come first and get the lowest ids. On an error the contexts added up to then remain in
// the parameters.
OFCondition CStoreJob::addStoragePresentationContexts(T_ASC_Parameters* parameters,
                                                      std::vector<std::string>& sopClasses) {
    ::CLog* log = GetLogger();
    std::vector<std::string> preferred;
    // Without a configured syntax, explicit VR in the byte order of this machine is preferred. On
    // a little endian host the fallback list below then holds explicit big endian and implicit
    // little endian.
    if (PreferredTransferSyntax == EXS_Unknown) {
        LogTo(
            log, kLogInfo,
            StringFormat("%s - NetworkTransferSyntax is EXS_Unknown, Using a default syntax", kAddContexts));
        preferred.push_back(gLocalByteOrder == EBO_LittleEndian ? UID_LittleEndianExplicitTransferSyntax
                                                                : UID_BigEndianExplicitTransferSyntax);
    } else {
        const DcmXfer xfer(PreferredTransferSyntax);
        preferred.push_back(xfer.getXferID());
        LogTo(log, kLogInfo,
              StringFormat("%s - Preferred Transfer Syntax: <%s> <%s>", kAddContexts, xfer.getXferID(),
                           xfer.getXferName()));
    }

    // The fallback takes the uncompressed syntaxes that are not already preferred. It is fixed
    // before derived syntaxes join the preferred list, so a derived one can stand in both;
    // combined mode drops the repeat.
    std::vector<std::string> fallback;
    for (const char* uid : {UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
                            UID_LittleEndianImplicitTransferSyntax}) {
        if (!Contains(preferred, uid))
            fallback.push_back(uid);
    }
    // With an empty fallback, each class gets a single context in fallback mode, and combined mode
    // offers just the preferred and derived syntaxes.
    if (PreferredTransferSyntax == EXS_JPEG2000LosslessOnly || PreferredTransferSyntax == EXS_JPEG2000) {
        LogTo(log, kLogInfo, "Clearing Fallback Syntaxes due to Network Transfer Syntax being JPEG 2000");
        fallback.clear();
    }

    // The scan loads every file that qualifies, so its result is kept in m_derivedSyntaxes and
    // reused by later calls. Even an empty result counts as done. Files added to the job
    // afterwards do not change it.
    if (DeriveTransferSyntaxes && !Files.empty() && !m_derivedSyntaxes) {
        LogTo(log, kLogInfo,
              StringFormat("Calculating Preferred Transfer Syntax list from %d files",
                           static_cast<int>(Files.size())));
        std::vector<std::string> derived;
        int processed = 0;
        for (const std::string& path : Files) {
            ++processed;
            // Control-message files and anything else that is not DICOM add no syntax.
            if (!IsControlMessageFile(path) && DicomLengthCheck::LoadFile(FileFormat, path).good()) {
                const DcmXfer xfer(FileFormat.getDataset()->getOriginalXfer());
                const std::string uid = xfer.getXferID();
                // Keeps first-seen order and lists each syntax once; a syntax without a UID is
                // left out.
                if (!uid.empty() && !Contains(derived, uid))
                    derived.push_back(uid);
            }
            if (processed % 20 == 0)
                LogTo(log, kLogInfo, StringFormat("\tProcessed %d files", processed));
        }
        // The scan borrowed the FileFormat member that sending uses too; clearing it releases the
        // last file loaded.
        FileFormat.clear();
        m_derivedSyntaxes = std::move(derived);
    }
    // Kept apart from the scan so that a cached list is applied on later calls as well.
    if (DeriveTransferSyntaxes && m_derivedSyntaxes) {
        for (const std::string& uid : *m_derivedSyntaxes) {
            if (!Contains(preferred, uid)) {
                LogTo(log, kLogInfo, StringFormat("Adding Derived Transfer Syntax: %s", uid.c_str()));
                preferred.push_back(uid);
            }
        }
    }

    // Stays empty in fallback mode. In combined mode it holds the preferred syntaxes first and
    // then the fallback ones: JPEG baseline as the preference gives four entries, baseline plus
    // the three uncompressed syntaxes.
    std::vector<std::string> combined;
    if (CombineTransferSyntaxes) {
        LogTo(log, kLogInfo, "Sending Presentation Context list in COMBINED mode");
        for (const std::string& uid : preferred) {
            if (!Contains(combined, uid)) {
                LogTo(log, kLogInfo, StringFormat("Adding Combined (PF) Transfer Syntax => %s", uid.c_str()));
                combined.push_back(uid);
            }
        }
        for (const std::string& uid : fallback) {
            if (!Contains(combined, uid)) {
                LogTo(log, kLogInfo, StringFormat("Adding Combined (FB) Transfer Syntax => %s", uid.c_str()));
                combined.push_back(uid);
            }
        }
    } else {
        LogTo(log, kLogInfo, "Sending Presentation Context list in FALLBACK mode");
    }

    const auto& storageList =
        UseVrkPresentationContexts ? VrkStorageSOPClasses() : StandardStorageSOPClasses();
    sopClasses.insert(sopClasses.end(), storageList.begin(), storageList.end());
    std::vector<std::string> classes;
    // The caller may have named classes that the storage list holds as well. Dropping repeats
    // saves ids, which are scarce, and the first occurrence decides the position.
    for (const std::string& uid : sopClasses) {
        if (!Contains(classes, uid)) {
            LogTo(log, kLogDebug, StringFormat("Adding Presentation Context => %s", uid.c_str()));
            classes.push_back(uid);
        }
    }

    // DICOM context ids are odd numbers from 1 to 255, which allows 128 contexts. In fallback mode
    // the 63 storage classes take 126 of them, ids 1 to 251, leaving room for one more class at
    // 253 and 255. Numbering starts at 1 without looking at contexts already in the parameters.
    int contextId = 1;
    OFCondition cond = EC_Normal;
    for (size_t index = 0; index < classes.size() && cond.good(); ++index) {
        // Tested on the int, before the cast in addPresentationContext: the id type is one byte
        // wide, so 257 would turn into 1.
        if (contextId > 255)
            return ASC_BADPRESENTATIONCONTEXTID;
        if (CombineTransferSyntaxes) {
            cond = addPresentationContext(parameters, contextId, classes[index], combined);
            contextId += 2;
        } else {
            cond = addPresentationContext(parameters, contextId, classes[index], preferred);
            contextId += 2;
            // A peer accepts one transfer syntax per context. A second context for the same class
            // lets it accept an uncompressed syntax beside the preferred one, so both are
            // available when a file is sent.
            if (cond.good() && !fallback.empty()) {
                if (contextId > 255)
                    return ASC_BADPRESENTATIONCONTEXTID;
                cond = addPresentationContext(parameters, contextId, classes[index], fallback);
                contextId += 2;
            }
        }
    }
    LogTo(log, kLogInfo, "Finished adding Presentation Context");
    return cond;
}

// Only logs and leaves the context as it is. The full description goes out at debug level; a
// context not yet negotiated also has its proposals listed at info level.
void CStoreJob::dumpPresentationContext(T_ASC_PresentationContext* context) {
    ::CLog* log = GetLogger();
    if (!context) {
        LogTo(log, kLogDebug,
              StringFormat("%s - called with NULL T_ASC_PresentationContext",
                           "CStoreJob::dumpPresentationContext"));
        return;
    }
    // Joined by commas; with no proposed syntaxes the log shows an empty pair of brackets.
    std::string proposed;
    for (int index = 0; index < context->transferSyntaxCount; ++index) {
        if (index > 0)
            proposed += ", ";
        proposed += UidName(context->proposedTransferSyntaxes[index]);
    }
    std::string text;
    text += StringFormat("    Context ID:                 <%d>\n", context->presentationContextID);
    text += StringFormat("    Status:                     <%s>\n", ResultText(context->resultReason));
    text += StringFormat("    Abstract Syntax:            <%s>\n", UidName(context->abstractSyntax).c_str());
    text += StringFormat("                                <%s>\n", context->abstractSyntax);
    text += StringFormat("    Proposed Transfer Syntaxes: <%s>\n", proposed.c_str());
    text += StringFormat("    Accepted Transfer Syntax:   <%s>\n", context->acceptedTransferSyntax);
    LogTo(log, kLogDebug, text);
    if (static_cast<int>(context->resultReason) == 255) {
        LogTo(log, kLogInfo, "Proposed Transfer Syntax(es):");
        for (int index = 0; index < context->transferSyntaxCount; ++index)
            LogTo(log, kLogInfo,
                  StringFormat("\t -> %s", UidName(context->proposedTransferSyntaxes[index]).c_str()));
    }
}
