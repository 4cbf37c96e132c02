// Failing calls staged through the host's table of system calls: the moves a new copy may make,
// and publication and the door with each of their calls failing in turn. Whatever fails, a
// name holds an older copy or a whole new one with its source's stamp, what did not become the
// new copy is reported, and the caches agree with the disk.
#include "services_fixture.h"
#include "calls/calls.h"
#include "publish/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace services_test;

namespace {

// --- The moves of a new copy -----------------------------------------------------------------

TEST(copy_states, the_table_allows_the_drawn_moves_and_no_other)
{
    using enum copy_state;
    const std::set<std::pair<copy_state, copy_state>> drawn = {
        {writing, complete}, {writing, dropped},  {complete, in_flight}, {complete, named},
        {complete, lost},    {complete, dropped}, {in_flight, named},    {in_flight, lost},
        {named, durable},    {named, lost},
    };
    for (int from = 0; from < HOST_COPY_STATES; ++from)
        for (int to = 0; to < HOST_COPY_STATES; ++to) {
            auto a = static_cast<copy_state>(from);
            auto b = static_cast<copy_state>(to);
            EXPECT_EQ(host_copy_move_allowed(a, b), drawn.count({a, b}) == 1)
                << from << " -> " << to;
        }
}

TEST(copy_states, every_copy_not_at_an_end_can_still_fail_and_nothing_undoes_a_name)
{
    using enum copy_state;
    for (copy_state s : {writing, complete, in_flight, named})
        EXPECT_TRUE(host_copy_move_allowed(s, lost) || host_copy_move_allowed(s, dropped));
    for (copy_state end : {durable, lost, dropped})
        for (int to = 0; to < HOST_COPY_STATES; ++to)
            EXPECT_FALSE(host_copy_move_allowed(end, static_cast<copy_state>(to)));
    // Named on the medium it may be lost, never dropped as though it had no name; and no copy
    // is durable but after its name.
    EXPECT_FALSE(host_copy_move_allowed(named, dropped));
    for (copy_state s : {writing, complete, in_flight})
        EXPECT_FALSE(host_copy_move_allowed(s, durable));
}

// --- Publication with failing calls ----------------------------------------------------------

constexpr time_t SOURCE_TIME = 1'600'000'000;  // whole seconds: a DOS stamp keeps it exactly
constexpr time_t OLDER_TIME = 1'500'000'000;
const std::string NEW_BYTES = "the new copy";
const std::string NEWER_BYTES(100'000, 'n');   // more than one chunk
const std::string OLD_BYTES = "the older copy";

// Copies from to to as the backup does (through the copy between handles where between, else
// read and write), stamped from the source; false where any service answered a failure, and the
// target deleted then.
bool copy_file(const std::string &from, const std::string &to, bool between)
{
    bool ok = true;
    int in = dos_open_read(from.c_str());
    if (in < 0)
        return false;
    int out = dos_create(to.c_str());
    if (out < 0) {
        dos_close(in);
        return false;
    }
    for (;;) {
        std::uint32_t got = 0, put = 0;
        int moved = between ? dos_copy_between(in, out, 60000, &got, &put) : DOS_COPY_REFUSED;
        if (moved == DOS_COPY_REFUSED) {
            char buf[60000];
            std::uint16_t n = dos_read(in, buf, sizeof buf);
            if (n == DOS_IO_FAILED) {
                ok = false;
                break;
            }
            got = n;
            put = n == 0 ? 0 : dos_write(out, buf, n);
        } else if (moved != DOS_COPY_MOVED) {
            ok = false;
            break;
        }
        if (put != got) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
    }
    std::uint16_t date = 0, time = 0;
    if (ok && (dos_get_file_time(in, &date, &time) != 0 || dos_set_file_time(out, date, time) != 0))
        ok = false;
    dos_close(in);
    if (dos_close(out) != 0)
        ok = false;
    // As the backup does: a target it could not make whole goes.
    if (!ok)
        dos_delete(to.c_str());
    return ok;
}

struct outcome {
    bool reported = false;  // some service answered a failure, or a copy was counted lost
};

outcome publish_two(const std::string &run)
{
    std::string at = "C:\\" + run + "\\";
    outcome o;
    if (!copy_file(at + "S1.TXT", at + "NEW.TXT", false))
        o.reported = true;
    if (!copy_file(at + "S2.TXT", at + "OLD.TXT", true))
        o.reported = true;
    if (dos_disk_reset() != 0)
        o.reported = true;
    if (dos_lost_copies() != 0)
        o.reported = true;
    return o;
}

// What a name holds: absent, the older copy, or the whole new one with its source's stamp.
enum class held { absent, older, whole, lying };
held what_is_at(const std::string &path, const std::string &whole, const std::string *older)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return held::absent;
    std::string bytes = read_host_file(path);
    if (older != nullptr && bytes == *older && st.st_mtim.tv_sec == OLDER_TIME)
        return held::older;
    if (bytes == whole && st.st_mtim.tv_sec == SOURCE_TIME && st.st_mtim.tv_nsec == 0)
        return held::whole;
    return held::lying;
}

std::vector<std::string> temporaries_in(const std::string &dir)
{
    std::vector<std::string> left;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(HOST_TEMP_PREFIX, 0) == 0)
                left.push_back(e->d_name);
        closedir(d);
    }
    return left;
}

// A call of the table, armed.
struct staged {
    const char *name;
    long (*made)();
    void (*fail)(long nth, int err);
    int error;
};
#define STAGED(call, err)                                                                          \
    staged                                                                                         \
    {                                                                                              \
        #call, [] { return host_calls.call.made.load(); },                                       \
            [](long nth, int e) { host_calls.call.fail(nth, e); }, err                             \
    }
const staged PUBLICATION_CALLS[] = {
    STAGED(open_unnamed, EIO),  STAGED(open_unnamed, ENOSPC), STAGED(linkat, EIO),
    STAGED(linkat, ENOSPC),     STAGED(renameat, EIO),        STAGED(syncfs, EIO),
    STAGED(futimens, EPERM),    STAGED(fsetxattr, ENOSPC),    STAGED(copy_file_range, EIO),
    STAGED(copy_file_range, ENOSPC), STAGED(unlinkat, EIO),
};

class failing_calls : public scratch_drive {
protected:
    void TearDown() override
    {
        host_restore_calls();
        scratch_drive::TearDown();
    }

    // A fresh directory of the drive for one run: two sources, an older copy of the second.
    std::string fresh_run(int n)
    {
        std::string name = "R" + std::to_string(n);
        std::string host = dir + "/" + name;
        mkdir(host.c_str(), 0755);
        write_host_file(host + "/S1.TXT", NEW_BYTES);
        write_host_file(host + "/S2.TXT", NEWER_BYTES);
        write_host_file(host + "/OLD.TXT", OLD_BYTES);
        stamp(host + "/S1.TXT", SOURCE_TIME);
        stamp(host + "/S2.TXT", SOURCE_TIME);
        stamp(host + "/OLD.TXT", OLDER_TIME);
        return name;
    }
    static void stamp(const std::string &path, time_t t)
    {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    void each_call_in_turn(int &runs, const staged &c, bool temp_names);
};


// Runs the publication of two copies with the nth call of c failing, for n = 1, 2... until a
// run makes fewer such calls than n; checks the promise after each.
void failing_calls::each_call_in_turn(int &runs, const staged &c, bool temp_names)
{
    for (long nth = 1; nth <= 40; ++nth) {
        host_reset_for_tests();
        host_restore_calls();
        if (temp_names)  // a filesystem without unnamed files: temporary names and renames
            host_calls.open_unnamed.fail(1, EOPNOTSUPP, true);
        c.fail(nth, c.error);
        std::string run = fresh_run(runs++);
        outcome o = publish_two(run);
        bool fired = c.made() >= nth;
        host_restore_calls();

        SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(nth) + " fails with " +
                     std::strerror(c.error) + (temp_names ? ", temporary names" : ""));
        std::string host = dir + "/" + run;
        held fresh = what_is_at(host + "/NEW.TXT", NEW_BYTES, nullptr);
        held replaced = what_is_at(host + "/OLD.TXT", NEWER_BYTES, &OLD_BYTES);
        EXPECT_NE(fresh, held::lying);
        EXPECT_NE(replaced, held::lying);
        EXPECT_NE(replaced, held::absent) << "the older copy went";
        if (fresh != held::whole || replaced != held::whole) {
            EXPECT_TRUE(o.reported) << "a copy not made, and no failure told";
        }
        if (!fired) {
            EXPECT_FALSE(o.reported);
            EXPECT_EQ(fresh, held::whole);
            EXPECT_EQ(replaced, held::whole);
        }
        // A temporary may stay only where its removal was the call that failed.
        if (std::string(c.name) != "unlinkat") {
            EXPECT_TRUE(temporaries_in(host).empty()) << temporaries_in(host).front();
        }
        // What the program sees agrees with the disk.
        std::uint32_t size = 0, time = 0;
        EXPECT_EQ(dos_file_status(("C:\\" + run + "\\NEW.TXT").c_str(), &size, &time) == 0,
                  fresh != held::absent);
        if (!fired)
            break;
    }
}

TEST_F(failing_calls, publication_keeps_the_promise_whichever_call_fails)
{
    int runs = 0;
    for (bool temp_names : {false, true})
        for (const staged &c : PUBLICATION_CALLS)
            each_call_in_turn(runs, c, temp_names);
}

// --- The door with failing calls --------------------------------------------------------------

// A change through the door that the filesystem refuses is reported, and what the program sees
// afterwards is what the disk holds: nothing remembered of the change that did not happen.
TEST_F(failing_calls, a_refused_change_is_reported_and_the_caches_keep_what_is_on_disk)
{
    struct door_case {
        const char *what;
        void (*arm)();
        int (*change)();  // 0: the change was made
        bool (*seen_changed)();
        bool (*on_disk_changed)(const std::string &dir);
    };
    const door_case cases[] = {
        {"delete", [] { host_calls.unlinkat.fail(1, EIO); },
         [] { return dos_delete("C:\\F.TXT"); }, [] { return !dos_exists("C:\\F.TXT"); },
         [](const std::string &d) { return !host_exists(d + "/F.TXT"); }},
        {"attributes", [] { host_calls.setxattr.fail(1, ENOSPC); },
         [] { return dos_set_attributes("C:\\F.TXT", ATTR_HIDDEN | ATTR_ARCHIVE); },
         [] {
             std::uint16_t a = 0;
             return dos_get_attributes("C:\\F.TXT", &a) == 0 && (a & ATTR_HIDDEN) != 0;
         },
         [](const std::string &d) {
             char value[64];
             return getxattr((d + "/F.TXT").c_str(), "user.DOSATTRIB", value, sizeof value) > 0;
         }},
    };
    for (const door_case &c : cases) {
        SCOPED_TRACE(c.what);
        host_reset_for_tests();
        write_host_file(dir + "/F.TXT", "kept");
        ASSERT_FALSE(c.seen_changed());  // remembered before the change
        c.arm();
        EXPECT_NE(c.change(), 0);
        host_restore_calls();
        EXPECT_FALSE(c.on_disk_changed(dir));
        EXPECT_FALSE(c.seen_changed());
        // Tried again, it is made, and seen.
        EXPECT_EQ(c.change(), 0);
        EXPECT_TRUE(c.on_disk_changed(dir));
        EXPECT_TRUE(c.seen_changed());
        unlink((dir + "/F.TXT").c_str());
    }
}

}  // namespace

namespace {

// --- Flushes that only seem to succeed ----------------------------------------------------------

// A syncfs that succeeds counts only if the filesystem still takes a change after it: ext4
// whose journal aborted, or a disk an error made read-only, answers the flush with success and
// writes nothing. A disk merely full, or one without unnamed files, still counts as flushed.
TEST_F(failing_calls, a_flush_counts_only_where_the_filesystem_takes_a_change_after_it)
{
    struct refusal {
        int after_flush;  // what the filesystem answers a change after a good syncfs
        int reported;
    };
    const refusal cases[] = {{EIO, EIO}, {EROFS, EROFS}, {ENOSPC, 0}, {EOPNOTSUPP, 0}};
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    for (const refusal &c : cases) {
        SCOPED_TRACE(std::strerror(c.after_flush));
        host_calls.open_unnamed.fail(1, c.after_flush, true);
        dev_t device[] = {st.st_dev};
        int fds[] = {fd};
        int error[] = {-1};
        host_flush_filesystems(1, device, fds, fds, error);
        host_restore_calls();
        EXPECT_EQ(error[0], c.reported);
    }
    close(fd);
}

// --- A terminating signal ---------------------------------------------------------------------

// The order of the naming and flushing calls, as the handler makes them.
char call_log[64];
std::atomic<int> call_count{0};
void log_call(char what)
{
    int n = call_count.fetch_add(1);
    if (n < static_cast<int>(sizeof call_log))
        call_log[n] = what;
}

// The copies reported before a terminating signal are named by its handler, and their names
// flushed before the process goes: a name only in the cache is lost with a power cut right after.
TEST_F(failing_calls, a_signal_names_the_reported_copies_and_flushes_the_names)
{
    host_reset_for_tests();
    std::string run = fresh_run(0);
    std::string at = "C:\\" + run + "\\";
    ASSERT_TRUE(copy_file(at + "S1.TXT", at + "NEW.TXT", false));
    ASSERT_TRUE(copy_file(at + "S2.TXT", at + "OLD.TXT", true));
    call_count = 0;
    host_calls.syncfs.now = [](int fd) { log_call('F'); return host_calls.syncfs.real(fd); };
    host_calls.fsync.now = [](int fd) { log_call('F'); return host_calls.fsync.real(fd); };
    host_calls.linkat.now = [](int a, const char *b, int c, const char *d, int e) {
        log_call('N');
        return host_calls.linkat.real(a, b, c, d, e);
    };
    host_calls.renameat.now = [](int a, const char *b, int c, const char *d) {
        log_call('N');
        return host_calls.renameat.real(a, b, c, d);
    };
    host_calls.renameat2.now = [](int a, const char *b, int c, const char *d, unsigned e) {
        log_call('N');
        return host_calls.renameat2.real(a, b, c, d, e);
    };
    host_settle_copies_on_signal();
    host_restore_calls();
    std::string order(call_log, static_cast<std::size_t>(std::min(call_count.load(), 64)));
    std::string host = dir + "/" + run;
    EXPECT_EQ(what_is_at(host + "/NEW.TXT", NEW_BYTES, nullptr), held::whole);
    EXPECT_EQ(what_is_at(host + "/OLD.TXT", NEWER_BYTES, &OLD_BYTES), held::whole);
    ASSERT_NE(order.find('N'), std::string::npos) << "the handler named nothing: " << order;
    EXPECT_NE(order.find('F', order.rfind('N')), std::string::npos)
        << "no flush after the last name: " << order;
}

}  // namespace
