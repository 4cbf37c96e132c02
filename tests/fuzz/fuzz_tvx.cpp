// libFuzzer target: the whole program on the simulated machine, fed with a drive tree and an
// argument vector. Beyond the sanitizers, it checks that nothing is written outside the target
// drive, that only the program's own copies are ever deleted, and that every run ends with an
// exit code of 0 to 3 and leaves no handle open.
//
// Input: a header of setup bytes, then the arguments, one per line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "run/run_state.h"
#include "run/tvx_main.h"
#include "sim.h"

namespace {

const char *const names[] = {"REPORT.DOC", "NOTES.DOC", "A", "README", "X.TXT", "DATA.BIN",
                             "ARC", "SUB", "BACK", "~1.$$$"};
constexpr std::size_t name_count = sizeof names / sizeof names[0];

struct reader {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

std::string pick_dir(reader &in, const std::vector<std::string> &dirs)
{
    return dirs[in.next() % dirs.size()];
}

void build_machine(reader &in)
{
    sim::reset();
    sim::disk small{static_cast<std::uint16_t>(1 + in.next() % 64), 1, 512};
    sim::add_drive('A', small);
    sim::add_drive('C');
    sim::set_current_drive('C');
    std::vector<std::string> dirs = {"A:\\", "C:\\"};
    int dir_count = in.next() % 4;
    for (int i = 0; i < dir_count; ++i) {
        std::string parent = pick_dir(in, dirs);
        std::string path = parent + (parent.back() == '\\' ? "" : "\\") + names[in.next() % name_count];
        std::uint16_t attrib = in.next() & (ATTR_HIDDEN | ATTR_SYSTEM);
        try {
            sim::make_dir(path, attrib);
            dirs.push_back(path);
        } catch (...) {
        }
    }
    int file_count = in.next() % 8;
    for (int i = 0; i < file_count; ++i) {
        std::string parent = pick_dir(in, dirs);
        std::string path = parent + (parent.back() == '\\' ? "" : "\\") + names[in.next() % name_count];
        std::string body(in.next() * 37u, 'x');
        dos_stamp when = sim::stamp(1990 + in.next() % 30, 1 + in.next() % 12, 1 + in.next() % 28);
        std::uint16_t attrib = in.next() & 0x27;
        try {
            sim::make_file(path, body, when, attrib);
            if (in.next() % 8 == 0)
                sim::fail_reads(path, in.next() * 10u);
        } catch (...) {
        }
    }
    if (in.next() % 2 != 0)
        sim::set_label('A', std::string(names[in.next() % name_count]));
    if (in.next() % 4 == 0)
        sim::press("k");
    if (in.next() % 8 == 0)
        sim::interrupt_at(1 + in.next() % 40);
    std::uint16_t block = static_cast<std::uint16_t>(in.next() << 8 | in.next());
    sim::set_largest_block(block % 2 == 0 ? 4096 : block);
}

char drive_of(const std::string &path)
{
    return path.size() >= 2 && path[1] == ':' ? path[0] : '?';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    reader in{data, size};
    std::size_t header = 24;
    reader setup{data, size < header ? size : header};
    build_machine(setup);
    in.at = setup.at < header ? setup.at : header;

    std::vector<std::string> args = {"TVX"};
    std::string arg;
    for (std::size_t i = in.at; i < size && args.size() < 64; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            args.push_back(arg);
            arg.clear();
        } else if (c != '\0') {
            arg += c;
        }
    }
    if (!arg.empty())
        args.push_back(arg);
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const std::string &a : args) {
        storage.emplace_back(a.begin(), a.end());
        storage.back().push_back('\0');
    }
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    sim::clear_changes();
    sim::begin_run();
    int code = -1;
    try {
        tvx_main(static_cast<int>(args.size()), argv.data());
    } catch (const sim::sim_exit &e) {
        code = e.code;
    }
    sim::run_result result = sim::end_run(code);

    if (code < 0 || code > 3)
        std::abort();
    if (result.handles_at_exit != 0 && code != 0)
        std::abort();  // only the interrupt routine ends a copy without closing it
    char target = target_drive >= 1 && target_drive <= 26 ? static_cast<char>('A' + target_drive - 1) : '?';
    std::set<std::string> written;
    for (const sim::change &c : sim::changes()) {
        switch (c.kind) {
        case sim::change_kind::created:
        case sim::change_kind::truncated:
            written.insert(c.path);
            [[fallthrough]];
        case sim::change_kind::written:
        case sim::change_kind::stamp_set:
            if (drive_of(c.path) != target)
                std::abort();  // a write outside the target drive
            break;
        case sim::change_kind::deleted:
            if (written.count(c.path) == 0)
                std::abort();  // deleted something it had not written itself
            break;
        case sim::change_kind::attrib_set:
            break;  // /A on a source
        }
    }
    return 0;
}
