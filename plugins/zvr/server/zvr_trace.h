#pragma once
// Lines for whoever reads the backend's standard error: what went wrong where
// no reply can carry it.

// Writes "ostrel-zvr: " and the formatted text as one line to standard error.
// A failed write (nobody reads the stream) is ignored.
void ZvrTrace( const char* format, ... ) __attribute__( ( format( printf, 1, 2 ) ) );

// Writes "ostrel-zvr-git: " and the formatted text as one line to standard
// error: what the program tells whoever started it, a failed start above all.
void ZvrSay( const char* format, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
