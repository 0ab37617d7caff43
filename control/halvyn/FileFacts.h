// Facts about found files that the image search records: a file's creation date, a new study
// identifier, and the calendar day of a study date.
#pragma once

#include <string>

// The file's creation time (its birth time where the file system keeps one, else its last
// status change) in local time as "%m/%d/%Y"; empty when the file cannot be examined.
std::string FileCreationDate(const std::string& path);

// A new time-ordered identifier in the text form of a UUID, upper-cased
// ("1B4E28BA-2FA1-11D2-883F-0016D3CCA427").
std::string NewStudyIdentifier();

// The day (year, month, day) as an OLE date: days since 30 December 1899. False for a day that
// is not in the calendar.
bool OleDateFromDay(int year, int month, int day, double& oleDate);
