// Disc mastering, every header of it in one: the calls the disc burner, its wrappers and its progress sinks
// make to put a folder tree on a CD or DVD.
//
// - FileSystemImage builds an ISO 9660 image with Joliet names (libisofs) from files and folders
//   on disk; every addition is checked and counted.
// - DiscMaster, DiscRecorder and DataWriter find the drives, take exclusive access to one and
//   write an image to it (libburn): a real drive (/dev/sr*) or a pseudo-drive, an image file,
//   named by PEROVEX_DISC_DRIVE="stdio:/path/disc.iso" (several separated by ";").
// - JolietDiscMaster and StagingStorage are the older way: files are first copied into a staging
//   area, which is then mastered and recorded the same way.
// - DiscScript lets tests make any step fail with a chosen result (ScopedDiscScript).
//
// Results are HRESULT-style numbers (DiscTypes.h): negative is a failure.
#pragma once

#include "platform/disc/DataWriter.h"
#include "platform/disc/DiscMaster.h"
#include "platform/disc/DiscRecorder.h"
#include "platform/disc/DiscScript.h"
#include "platform/disc/DiscTypes.h"
#include "platform/disc/DriveInfo.h"
#include "platform/disc/FileSystemImage.h"
#include "platform/disc/ImageStream.h"
#include "platform/disc/JolietDiscMaster.h"
#include "platform/disc/StagingStorage.h"
