// The real binary with the arguments added for Linux users: --help, --version, /L, /Q, the
// warnings about host paths and missing drives, the same-name line; a listing run that leaves
// every byte, stamp and attribute as it was; and redirected output that arrives while the run
// is still going.
#include "e2e_support.h"

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace e2e {
namespace {

constexpr long long kOld = 946684800;     // 2000-01-01 00:00:00 UTC
constexpr long long kSource = 1262304000;  // 2010-01-01 00:00:00 UTC

// C: holds REPORT.DOC (its copy on A: is older), NOTES.DOC (its copy on A: is older and
// read-only), OLD.DOC (its copy on A: is current) and SUB\REPORT.DOC, newer than REPORT.DOC.
// A: has the label BACKUP1. C:\--NOTES.TXT is named like an option.
class tvx_added : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("a");
        dir("c");
        dir("c/sub");
        file("c/REPORT.DOC", "new report");
        file("c/NOTES.DOC", "new notes");
        file("c/OLD.DOC", "old");
        file("c/sub/REPORT.DOC", "newest report");
        file("c/--notes.txt", "dashes");
        file("a/REPORT.DOC", "old report");
        file("a/NOTES.DOC", "old notes");
        file("a/OLD.DOC", "old");
        file("a/.windows-label", "BACKUP1\n");
        stamp("c/REPORT.DOC", kSource, 250000000);
        stamp("c/NOTES.DOC", kSource);
        stamp("c/OLD.DOC", kOld);
        stamp("c/sub/REPORT.DOC", kSource + 60);
        for (const char *f : {"a/REPORT.DOC", "a/NOTES.DOC", "a/OLD.DOC"})
            stamp(f, kOld);
        chmod(at("a/NOTES.DOC").c_str(), 0444);
    }
    run_result tvx(std::vector<std::string> args)
    {
        return tvx_in("A={T}/a;C={T}/c", "c", std::move(args));
    }
};

struct arg_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;  // {B} stands for the banner
    std::string err;  // {T} for the scratch tree
    int code;
};

std::string expand(std::string text, const std::string &banner_text, const std::string &top)
{
    for (std::size_t p; (p = text.find("{B}")) != std::string::npos;)
        text.replace(p, 3, banner_text);
    for (std::size_t p; (p = text.find("{T}")) != std::string::npos;)
        text.replace(p, 3, top);
    return text;
}

// Every entry below a directory: its type and mode, size, modification and change times to the
// nanosecond, contents and every extended attribute with its value.
std::map<std::string, std::string> *snapshot_out;
int note_entry(const char *path, const struct stat *st, int, struct FTW *)
{
    std::string d = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                    std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec) +
                    " " + std::to_string(st->st_ctim.tv_sec) + "." +
                    std::to_string(st->st_ctim.tv_nsec);
    char names[4096];
    ssize_t len = llistxattr(path, names, sizeof names);
    for (ssize_t i = 0; i < len; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
        char value[256];
        ssize_t n = lgetxattr(path, names + i, value, sizeof value);
        d += std::string(" ") + (names + i) + "=" + std::string(value, n > 0 ? n : 0);
    }
    if (S_ISREG(st->st_mode))
        d += " [" + read_file(path) + "]";
    (*snapshot_out)[path] = d;
    return 0;
}
std::map<std::string, std::string> snapshot(const std::string &top)
{
    std::map<std::string, std::string> entries;
    snapshot_out = &entries;
    nftw(top.c_str(), note_entry, 16, FTW_PHYS);
    return entries;
}

}  // namespace

// One table over the new arguments and switches: alone and with others, first or last, with /G
// and /V; each row a fresh tree.
TEST_F(tvx_added, new_arguments_and_switches)
{
    const std::string would = "\n1 file(s) would be copied\n";
    const std::string listed = line("NOTES.DOC", "Target is read only") +
                               line("OLD.DOC", "Target still current") +
                               line("REPORT.DOC", "Would be copied");
    const arg_case cases[] = {
        {"--version", {"--version"}, "{B}", "", 0},
        {"--version among others, with /V", {"*.DOC", "A:", "/VA:OTHER", "--version"}, "{B}", "",
         0},
        {"/L", {"*.DOC", "A:", "/L"}, "{B}" + listed + would, "", 2},
        {"/L first, with /A", {"/L", "*.DOC", "A:", "/A"}, "{B}" + listed + would, "", 2},
        {"/l with a label that would make the run wait", {"*.doc", "a:", "/va:other", "/l"},
         "{B}" + listed + would, "", 2},
        {"/L with /GS: measured against the copy it would make",
         {"*.DOC", "A:", "/GS", "/L"},
         "{B}" + line("C:\\NOTES.DOC", "Target is read only") +
             line("C:\\OLD.DOC", "Target still current") +
             line("C:\\REPORT.DOC", "Would be copied") +
             line("C:\\SUB\\REPORT.DOC", "Would be copied") + "\n2 file(s) would be copied\n",
         "Copy of C:\\REPORT.DOC in A:REPORT.DOC would be replaced by C:\\SUB\\REPORT.DOC\n", 2},
        {"/Q", {"*.DOC", "A:", "/Q"},
         line("NOTES.DOC", "Target is read only") + line("REPORT.DOC", "Copied") + summary(1), "",
         2},
        {"/Q first, with /G and the right label",
         {"/Q", "*.DOC", "A:", "/G", "/VA:BACKUP1"},
         line("C:\\NOTES.DOC", "Target is read only") + line("C:\\REPORT.DOC", "Copied") +
             line("C:\\SUB\\REPORT.DOC", "Copied") + summary(2),
         "Copy of C:\\REPORT.DOC in A:REPORT.DOC replaced by C:\\SUB\\REPORT.DOC\n", 2},
        {"/Q with /L", {"*.DOC", "A:", "/q", "/L"},
         line("NOTES.DOC", "Target is read only") + line("REPORT.DOC", "Would be copied") + would,
         "", 2},
        {"host directory given as the target",
         {"OLD.DOC", "{T}/a"},
         "{B}" + line("OLD.DOC", "Target still current") + summary(0),
         "{T}/a is read as a switch; write it with its drive, A:/\n", 1},
        {"host file on no drive, after /L",
         {"OLD.DOC", "A:", "/L", "/etc/passwd"},
         "{B}" + line("OLD.DOC", "Target still current") + "\n0 file(s) would be copied\n",
         "/etc/passwd is read as a switch; it is on no drive in TVX_DRIVES\n", 1},
        {"a typo of an option is refused before any work (it would be the target)",
         {"*.*", "C:\\BACKUP", "/GS", "--verfy"}, "{B}",
         "Unknown option --verfy\n" + std::string(usage_text), 1},
        {"a file named like an option, reached through its directory",
         {"./--notes.txt", "A:"}, "{B}" + line("./--NOTES.TXT", "Copied") + summary(1), "", 3},
        {"a slash typo after the last path has no effect, and says so",
         {"OLD.DOC", "A:", "/LIST"}, "{B}" + line("OLD.DOC", "Target still current") + summary(0),
         "/LIST is not a switch of TVX; it has no effect\n", 1},
        {"before the last path it is a source, and says so",
         {"/LIST", "OLD.DOC", "A:"}, "{B}" + line("OLD.DOC", "Target still current") + summary(0),
         "/LIST is not a switch of TVX; it is taken as a source\n", 1},
        {"sources that match nothing, and a single dash that is a pattern",
         {"NOSUCHFILE.TXT", "C:\\NOSUCHDIR\\*.*", "-v", "OLD.DOC", "A:"},
         "{B}" + line("OLD.DOC", "Target still current") + summary(0),
         "NOSUCHFILE.TXT matched no file\nC:\\NOSUCHDIR\\*.* matched no file\n"
         "-V matched no file\n",
         1},
        {"the older second of one name: the target holds the first",
         {"SUB\\REPORT.DOC", "REPORT.DOC", "A:"},
         "{B}" + line("SUB\\REPORT.DOC", "Copied") + line("REPORT.DOC", "Target still current") +
             summary(1),
         "Copy of SUB\\REPORT.DOC in A:REPORT.DOC kept; REPORT.DOC is not newer and is not backed "
         "up\n",
         3},
        {"a walk with a target that depends on it",
         {"C:\\OLD.DOC", "/GS"},
         "{B}" + line("C:\\OLD.DOC", "Target still current") + line("C:\\OLD.DOC", "Copied") +
             summary(1),
         "the target is relative: each directory the walk visits gets its own copies\n", 3},
        {"a drive not in the table",
         {"OLD.DOC", "B:"},
         "{B}" + line("OLD.DOC", "").substr(0, 43) + summary(0),  // the line is left open
         "Drive B: is not in TVX_DRIVES\nCouldn't open target\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<std::string> args;
        for (const auto &a : c.args)
            args.push_back(expand(a, "", top));
        run_result r = tvx(args);
        EXPECT_EQ(r.out, expand(c.out, banner(), top));
        EXPECT_EQ(r.err, expand(c.err, "", top));
        EXPECT_EQ(r.code(), c.code);
    }
}

TEST_F(tvx_added, help_goes_to_standard_output_wherever_it_stands)
{
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"*.DOC", "A:", "/GS", "--help"}, {"-h", "?", "/VA:OTHER"}}) {
        SCOPED_TRACE(args.front());
        run_result r = tvx(args);
        EXPECT_EQ(r.out.rfind("Usage:  TVX source[...] [target] [/A] [/G[S]] [/Vdrive:label...]\n"
                              "            [/L] [/Q] [--verify]\n",
                              0),
                  0u)
            << r.out;
        for (const char *text : {"TVX_DRIVES", "Exit codes:", "Examples:", "./--name"})
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
        // Every line fits a terminal of 80 columns.
        std::size_t from = 0;
        for (std::size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1)
            EXPECT_LE(nl - from, 79u) << r.out.substr(from, nl - from);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(read_file(at("a/REPORT.DOC")), "old report");
    }
}

// A listing reads and decides, and nothing else: with /A, /GS and a label that would make a
// real run wait, every entry of both drives keeps its bytes, stamps, mode and attributes.
TEST_F(tvx_added, list_only_leaves_everything_as_it_was)
{
    dosattrib("c/REPORT.DOC", "0x20");
    dosattrib("c/sub/REPORT.DOC", "0x22");
    dosattrib("a/OLD.DOC", "0x21");
    std::map<std::string, std::string> before = snapshot(top);
    ASSERT_GT(before.size(), 8u);
    run_result r = tvx({"*.DOC", "A:", "/A", "/GS", "/VA:OTHER", "/L"});
    EXPECT_EQ(r.code(), 2);
    EXPECT_NE(r.out.find("2 file(s) would be copied"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(top), before);

    // The same run without /L changes them: the comparison sees a change where there is one.
    r = tvx({"*.DOC", "A:", "/A", "/GS", "/VA:BACKUP1"});
    EXPECT_EQ(r.code(), 2);
    EXPECT_NE(snapshot(top), before);
}

// With standard output in a pipe, the first line arrives while the run is still busy with a
// large copy, not at its end.
TEST_F(tvx_added, redirected_output_arrives_as_it_happens)
{
    // 256 MiB, sparse: quick to make, and copying it (and flushing the copy) takes a while.
    int fd = open(at("c/BIG.BIN").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 256 << 20), 0);
    close(fd);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::string drives_text = drives("A={T}/a;C={T}/c");
    std::string cwd = at("c");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(out[0]);
        setenv("TVX_DRIVES", drives_text.c_str(), 1);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execl(TVX_BINARY, "tvx", "BIG.BIN", "A:", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string got;
    bool running_at_first_line = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
        int status;
        running_at_first_line = waitpid(child, &status, WNOHANG) == 0;
        if (!running_at_first_line)
            waitpid(child, &status, 0), child = -1;
    }
    // At the end everything comes in one piece, summary included; a run that prints as it goes
    // sends the first line long before that.
    EXPECT_TRUE(running_at_first_line) << "first output: " << got;
    EXPECT_EQ(got.find("file(s) copied"), std::string::npos) << "first output: " << got;
    EXPECT_EQ(got.substr(0, got.find('\n') + 1), banner().substr(0, banner().find('\n') + 1));
    for (char buf[4096]; read(out[0], buf, sizeof buf) > 0;)
        ;
    close(out[0]);
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
}

}  // namespace e2e
