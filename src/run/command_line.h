// Reading the argument list: case, switches, and which arguments are sources or the target.
#pragma once

void uppercase_args(int argc, char **argv);
// The character just after prefix in the last argument that begins with it (letters compared
// without regard to case), or nullptr. Entry 0 is never examined.
char *find_switch(int argc, char **argv, const char *prefix);
// Fills target_path, target_prefix_len, target_drive and source_count; ends the run with the
// usage text when no path is given.
void parse_target(int argc, char **argv);
