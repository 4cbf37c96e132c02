// Running the DOS program on the simulated machine: one call, one process.
#pragma once

#include <string>
#include <vector>

#include "run/tvx_main.h"
#include "sim.h"

namespace sim {

// Runs the program with these arguments (argv[0] is "TVX") and returns what it printed and its
// exit code. The program upper-cases its arguments in place, so it gets writable copies.
inline run_result run_args(const std::vector<std::string> &args)
{
    std::vector<std::string> copies{"TVX"};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    begin_run();
    try {
        tvx_main(static_cast<int>(copies.size()), argv.data());
    } catch (const sim_exit &e) {
        return end_run(e.code);
    }
}

template <class... Args> run_result sim_run(Args &&...args)
{
    return run_args(std::vector<std::string>{std::string(std::forward<Args>(args))...});
}

}  // namespace sim
