// The type library of the control: PerovexHalvynLib 1.0 with the dispatch interface
// _DPerovexHalvyn, the event interface _DPerovexHalvynEvents and the class PerovexHalvyn.
#pragma once

#include "platform/com/TypeLibrary.h"

const platform::com::TypeLibrary& HalvynTypeLibrary();
