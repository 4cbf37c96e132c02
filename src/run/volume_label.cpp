#include "run/volume_label.h"

#include <cstring>

#include "run/run_control.h"
#include "run/run_state.h"

int read_volume_label(char drive, find_record *rec)
{
    char pattern[] = " :\\*.*";
    pattern[0] = drive;
    if (dos_find_first(pattern, ATTR_VOLUME, rec) != 0)
        return 0;
    // The system shows an 11-character label like a file name, ARCHIVE0.001; take the dot out.
    std::size_t len = std::strlen(rec->name);
    if (len > 8)
        std::memmove(rec->name + 8, rec->name + 9, len - 8);
    return 1;
}

static void discard_waiting_keys()
{
    while (dos_key_waiting())
        if (dos_read_key() < 0)
            return;
}

static void wait_for_disk(char drive, const char *label)
{
    for (;;) {
        find_record rec;
        if (read_volume_label(drive, &rec) && std::strcmp(rec.name, label) == 0)
            return;
        dos_printf(DOS_STDERR,
                   "Put disk with volume label %s in drive %c:\nPress any key when ready\n\n",
                   label, drive);
        // Keys typed before the prompt was seen must not answer it.
        discard_waiting_keys();
        if (dos_read_key() < 0) {
            // Nothing can ever answer now; waiting would hang the run.
            report_error("No more keyboard input to answer the disk prompt");
            finish_run();
        }
        discard_waiting_keys();
    }
}

void check_volume_labels(int argc, char **argv)
{
    for (int i = argc - 1; i >= 1; --i) {
        const char *arg = argv[i];
        if (arg[0] != '/' || (arg[1] != 'V' && arg[1] != 'v'))
            continue;
        if (std::strlen(arg) < 4 || arg[3] != ':') {
            report_error("Volume label incomplete");
            finish_run();
        }
        wait_for_disk(arg[2], arg + 4);
    }
}
