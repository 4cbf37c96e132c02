// The batch and the files made ahead, through the host services on real directories.
#include "services_fixture.h"
#include "publish/state.h"
#include "threads/threads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

using namespace services_test;

namespace {

using batch_files = scratch_drive;

// Writes a new copy of the given content at the DOS path; false on any failure.
bool new_copy(const char *path, const std::string &content)
{
    int fd = dos_create(path);
    if (fd < 0)
        return false;
    bool ok = dos_write(fd, content.data(), static_cast<std::uint16_t>(content.size())) ==
              content.size();
    return dos_close(fd) == 0 && ok;
}

// Exit codes of the children below beside their own: none can be made here, none was made.
constexpr int NO_FILES_AHEAD = 77;
constexpr int NONE_MADE_AHEAD = 78;

// Runs body in a child whose budgets allow files made ahead (sized there, so that no other test
// runs with them), with directories X and Y on the drive; the child's exit code.
int in_child_making_files_ahead(const std::string &dir, int (*body)())
{
    mkdir((dir + "/X").c_str(), 0755);
    mkdir((dir + "/Y").c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        host_size_budgets(1);
        _exit(host_budgets().ready == 0 ? NO_FILES_AHEAD : body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Files made ahead for one directory are never taken for a copy into another: the copy would be
// named where it was made.
TEST_F(batch_files, a_file_made_ahead_for_another_directory_is_not_taken)
{
    int code = in_child_making_files_ahead(dir, [] {
        for (const char *p : {"C:\\X\\A.TXT", "C:\\X\\B.TXT", "C:\\X\\C.TXT"})
            if (!new_copy(p, "old directory"))
                return 2;
        host_ready_state &r = publish_state().ready;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                host_locked hold(r.lock);
                if (r.count > 0)
                    break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return NONE_MADE_AHEAD;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!new_copy("C:\\Y\\N.TXT", "new directory") || dos_disk_reset() != 0)
            return 3;
        return 0;
    });
    if (code == NO_FILES_AHEAD)
        GTEST_SKIP() << "too few descriptors or processors for files made ahead";
    ASSERT_NE(code, NONE_MADE_AHEAD) << "no file was made ahead";
    ASSERT_EQ(code, 0);
    EXPECT_EQ(read_host_file(dir + "/Y/N.TXT"), "new directory");
    EXPECT_FALSE(host_exists(dir + "/X/N.TXT"));
}

// The files made ahead share one handle of their directory, counted: every copy named lets go of
// its hold, and the last closes it. Hundreds of copies into two directories in turn leave no more
// descriptors open than a few batches' worth of files made ahead (one handle per copy held on to
// would leave hundreds).
TEST_F(batch_files, copies_of_files_made_ahead_let_go_of_their_directory_handle)
{
    int code = in_child_making_files_ahead(dir, [] {
        auto open_descriptors = [] {
            int n = 0;
            for (int fd = 0; fd < 65536; ++fd)
                n += fcntl(fd, F_GETFD) != -1;
            return n;
        };
        int before = open_descriptors();
        int made_ahead = 0;
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 150; ++i) {
                char path[32];
                std::snprintf(path, sizeof path, "C:\\%c\\F%d.TXT", round % 2 ? 'Y' : 'X', i);
                if (!new_copy(path, "made ahead"))
                    return 2;
            }
            if (dos_disk_reset() != 0)
                return 3;
            host_locked hold(publish_state().ready.lock);
            made_ahead = std::max(made_ahead, publish_state().ready.taken);
        }
        if (made_ahead == 0)
            return NONE_MADE_AHEAD;
        return open_descriptors() - before <= HOST_READY_MAX + 16 ? 0 : 4;
    });
    if (code == NO_FILES_AHEAD)
        GTEST_SKIP() << "too few descriptors or processors for files made ahead";
    ASSERT_NE(code, NONE_MADE_AHEAD) << "no file was made ahead";
    EXPECT_EQ(code, 0) << "descriptors left open";
    // Each copy was named through the shared handle while it was still open.
    for (const char *sub : {"X", "Y"})
        for (int i = 0; i < 150; ++i)
            EXPECT_EQ(read_host_file(dir + "/" + sub + "/F" + std::to_string(i) + ".TXT"),
                      "made ahead")
                << sub << i;
}

}  // namespace
