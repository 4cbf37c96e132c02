// The process's entry: set up the drives, then hand over to the DOS program.
#include "drives/drives.h"
#include "run/tvx_main.h"

int main(int argc, char **argv)
{
    host_start();
    tvx_main(argc, argv);
}
