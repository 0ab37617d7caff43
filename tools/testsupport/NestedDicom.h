// DICOM files whose sequences nest as deep as asked, each level one sequence holding one item, in
// each encoding a reader must walk: a file of a few hundred KB nests some thousands of levels.
#pragma once

#include <string>

namespace testsupport {

enum class NestedForm {
    ExplicitLittle, // explicit little endian, sequences and items of undefined length
    ImplicitLittle, // implicit little endian, undefined lengths
    ExplicitBig,    // explicit big endian, undefined lengths
    DefinedLengths, // explicit little endian, every sequence and item of defined length
    UnknownElement, // explicit little endian: an unknown (UN) element of undefined length, implicit inside
    WithoutMeta,    // implicit little endian with neither preamble nor meta group
    InMetaGroup,    // the nesting inside the meta group (group 2), before any transfer syntax
};

// The bytes of a file: the meta group (SOP class of secondary capture, the given SOP instance)
// and a data set of patient, study and series elements with the nesting `levels` deep.
std::string NestedDicom(NestedForm form, int levels, const std::string& sopInstance = "1.2.3.4.5");

} // namespace testsupport
