#pragma once
// The service of team libraries.

// Joins the library-copy fill threads that cancelled requests left running;
// the run function calls it once, after the server has closed.
void ZvrJoinLibraryCopyThreads();
