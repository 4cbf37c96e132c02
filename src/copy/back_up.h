// The decision for one found file, its copy, and its report line.
#pragma once

// Prints the file's line, copies it into target_path when the copy there is missing or older
// (and, once a write has failed, when it fits), and reports the outcome. May end the run.
void back_up_file(const char *source);
// 1 when path exists, 0 otherwise.
int file_exists(const char *path);
