// DICOM files damaged in ways the toolkit cannot read safely, built from the project's fixtures.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// The DICOMDIR whose damaged directory records the toolkit throws at, with its meta group length
// set to `groupLength`: from 0x0ABA on it reaches over the records, which the toolkit then reads
// as part of the meta group.
std::string DirectoryRecordsInMetaGroup(uint32_t groupLength = 0x0ABA);

} // namespace testsupport
