// DICOM files whose sequences nest as deep as asked, each level one sequence holding one item, in
// each encoding a reader must walk: a file of a few hundred KB nests some thousands of levels.
#pragma once

#include <cstdint>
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
    // Pixel data (7FE0,0010) declared a sequence of undefined length, the nesting inside it:
    PixelSequenceLittle,   // explicit little endian
    PixelSequenceBig,      // explicit big endian
    PixelSequenceDeflated, // deflated explicit little endian
    // Implicit little endian: a private element of defined length that the toolkit's private
    // dictionary names a sequence by its creator (0009,0010), the nesting inside it.
    PrivateSequence,
    // The same with a creator padded to an even length, (0029,0010), whose element (0029,1000)
    // the dictionary names a sequence.
    PrivateSequencePadded,
    // An element of a value representation the toolkit does not know, of undefined length, which
    // it reads as unknown (UN): implicit little endian inside, the nesting there.
    UnknownVrPixelData, // pixel data of "ZZ", explicit little endian
    UnknownVrPrivate,   // a private element (0009,1010) of "XX", explicit little endian
    UnknownVrDeflated,  // a private element (0009,1010) of "QS", deflated explicit little endian
    // Deflated explicit little endian whose compressed stream starts as the zlib form would (a
    // header, then one stored block): read that way the data set is one flat element, read as raw
    // deflate data (as the toolkit reads it) it holds the nesting after an element (0101,1000).
    DeflatedZlibLookalike,
};

// The bytes of a file: the meta group (SOP class of secondary capture, the given SOP instance)
// and a data set of patient, study and series elements with the nesting `levels` deep.
std::string NestedDicom(NestedForm form, int levels, const std::string& sopInstance = "1.2.3.4.5");

enum class OrderForm {
    ExplicitLittle,
    ImplicitLittle,
    ExplicitBig,
    Deflated,    // deflated explicit little endian
    WithoutMeta, // implicit little endian with neither preamble nor meta group
    InItem,      // explicit little endian, the elements inside the item of a sequence
};

// The bytes of a file like NestedDicom's without nesting, followed by private elements of which
// `outOfOrder` come in descending tag order after the first, each below the one before it.
std::string OutOfOrderDicom(OrderForm form, int outOfOrder, const std::string& sopInstance = "1.2.3.4.5");

// The bytes of a file like NestedDicom's without nesting, followed by `creators` private creators,
// each followed by an element of its own, in tag order: 240 creators (gggg,0010-00FF) to a group,
// then their elements (gggg,1001-FF01), the groups from 0031 up.
std::string PrivateCreatorsDicom(OrderForm form, int creators, const std::string& sopInstance = "1.2.3.4.5");

// The bytes of a deflated file like NestedDicom's without nesting, whose pixel data holds `size`
// bytes of zeros, all of them in the compressed stream (a few hundred bytes of it per MB); with
// `noise`, the value's first `noise` bytes are pseudo-random instead, so the file is about that
// much larger and inflates to about `size / noise` times its size.
std::string InflatingDicom(uint64_t size, const std::string& sopInstance = "1.2.3.4.5", uint64_t noise = 0);

} // namespace testsupport
