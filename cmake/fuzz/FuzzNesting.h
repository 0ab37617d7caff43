// The nesting of a data set the toolkit loaded, for the targets that load DICOM files: a file the
// guard passed must nest no deeper than it allows, or a larger file of the same shape ends the
// process in the toolkit's recursion.
#pragma once

#include "model/DicomLengthCheck.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace fuzzsupport {

// The most sequences nested one inside another in the item, counted without recursion.
inline int Nesting(DcmItem& top) {
    int deepest = 0;
    std::vector<std::pair<DcmItem*, int>> pending{{&top, 0}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (unsigned long at = 0; at < item->card(); ++at) {
            DcmElement* element = item->getElement(at);
            if (element == nullptr || element->ident() != EVR_SQ)
                continue;
            auto* sequence = static_cast<DcmSequenceOfItems*>(element);
            for (unsigned long index = 0; index < sequence->card(); ++index)
                pending.emplace_back(sequence->getItem(index), depth + 1);
        }
    }
    return deepest;
}

// Stops the run when the loaded file (meta group and data set) nests deeper than the guard allows.
inline void ExpectGuardedNesting(DcmFileFormat& file, const char* what) {
    for (DcmItem* item :
         {static_cast<DcmItem*>(file.getMetaInfo()), static_cast<DcmItem*>(file.getDataset())}) {
        if (item == nullptr)
            continue;
        const int depth = Nesting(*item);
        if (depth > DicomLengthCheck::kMaxNesting) {
            std::fprintf(stderr,
                         "%s: the toolkit loaded sequences nested %d levels deep, past the guard's %d\n",
                         what, depth, DicomLengthCheck::kMaxNesting);
            std::abort();
        }
    }
}

} // namespace fuzzsupport
