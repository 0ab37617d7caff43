// Small helpers shared by the block format tests: running a peer program, noise, file trees and
// the two download block layouts built by hand.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "tools/testsupport/TestSupport.h"

namespace blocks_test {

// Temporary folders and whole-file reads and writes are the shared test support's.
using TempFolder = testsupport::TempFolder;
using testsupport::FileExists;
using testsupport::ReadText;
using testsupport::WriteText;

// Every file and folder below `folder`, as relative paths ("a", "a/b.dcm").
std::set<std::string> ListTree(const std::string& folder);
// Bytes that compress poorly (a fixed pseudo-random sequence).
std::string NoiseBytes(size_t size, uint32_t seed = 1);

// Runs a shell command line; returns its exit status and fills `output` with its standard output.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Quotes a text for the shell.
std::string ShellQuote(const std::string& text);
// The digest that md5sum prints for the file.
std::string Md5sum(const std::string& path);

// One item of the standard layout; with metadata when `metadata` is not empty.
std::string StandardItem(const std::string& data, const std::string& metadata = {});
// The 48-byte head that ends the standard layout.
std::string StandardEnd();
// One item of the study layout.
std::string StudyItem(const std::string& name, const std::string& data);
// The 16-byte head that ends the study layout.
std::string StudyEnd();

// The system's Python 3 (the Debian one when present, which starts fastest and has pydicom).
std::string Python();

// The pydicom sample folder.
std::string SampleFolder();

} // namespace blocks_test
