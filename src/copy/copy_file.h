// Copying one file's bytes and its date and time.
#pragma once

enum {
    COPY_DONE,                // every byte copied, the copy carries the source's date and time
    COPY_SOURCE_OPEN_FAILED,  // nothing was created
    COPY_TARGET_OPEN_FAILED,
    COPY_WRITE_FAILED,        // the target exists and is incomplete
    COPY_READ_FAILED,         // the target exists and is incomplete
    COPY_NO_MEMORY,           // no file was opened
};

// Replaces target with a copy of source. Both files are closed and the buffer released on
// return, whatever the outcome; the target is never deleted here.
int copy_file(const char *source, const char *target);
