// One pass over the source arguments in the current directory.
#pragma once

// Backs up every file that a source argument (1 .. source_count) matches. Outside a walk, a
// source that matches no file is said on the error stream after its search.
void back_up_sources(char **argv);
// After a walk: the sources that matched no file in any directory visited, one line each.
void report_unmatched_sources(char **argv);
// No source has matched yet (the start of a run).
void forget_matches();
// The full path of a bare name in the current directory into out (DOS_PATH_SIZE bytes).
void full_path_of(const char *name, char *out);
// True when a search's answer is a directory that could not be listed (refused, unreadable,
// descriptors or memory short), not one that has nothing to give or is not there.
bool listing_failed(int found);
