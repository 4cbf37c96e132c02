// One pass over the source arguments in the current directory.
#pragma once

// Backs up every file that a source argument (1 .. source_count) matches.
void back_up_sources(char **argv);
// The full path of a bare name in the current directory into out (DOS_PATH_SIZE bytes).
void full_path_of(const char *name, char *out);
// True when a search's answer is a directory that could not be listed (refused, unreadable,
// descriptors or memory short), not one that has nothing to give or is not there.
bool listing_failed(int found);
// What a line about a directory that could not be listed or entered adds for the service's
// answer found: memory short is said as such, since trying again with less running may help.
const char *failure_reason(int found);
