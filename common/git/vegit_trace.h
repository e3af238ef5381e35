#pragma once
// The trace mask of the git layer. Lines appear only when the environment
// (WXTRACE) enables the mask; the program never enables it itself.

#include <wx/log.h>

#define VEGIT_TRACE_MASK wxS( "OSTREL_GIT" )
