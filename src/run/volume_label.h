// /Vdrive:label: wait until each named drive holds the disk with that label.
#pragma once

#include "dos_services.h"

void check_volume_labels(int argc, char **argv);
// 1 and the label in rec->name when the drive's disk has one, 0 otherwise.
int read_volume_label(char drive, find_record *rec);
