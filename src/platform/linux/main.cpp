// The process's entry: set up the drives, then hand over to the DOS program.
#include <cstring>
#include <vector>

#include "services/services.h"
#include "run/tvx_main.h"

int main(int argc, char **argv)
{
    host_start();
    // The DOS program upper-cases its arguments in place, as DOS did its command tail; it gets
    // copies, so that ps and /proc/PID/cmdline go on showing the command as typed.
    std::vector<std::vector<char>> copies;
    std::vector<char *> args;
    copies.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        copies.emplace_back(argv[i], argv[i] + std::strlen(argv[i]) + 1);
        args.push_back(copies.back().data());
    }
    args.push_back(nullptr);
    tvx_main(argc, args.data());
}
