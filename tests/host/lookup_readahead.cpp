// Status read ahead on the reader threads, as a backup pass uses it: a search over C:\SRC, each
// name it gives looked up in C:\DST. A result read ahead is never taken once a change may have
// made it wrong, nor for another directory than the one it was read in, nor through a link.
#include "drive_fixture.h"
#include "threads/threads.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

using drive_test::scratch_tree;

constexpr int kFiles = 200;

std::string name_of(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "F%03d.TXT", i);
    return name;
}

class readahead : public scratch_tree {
protected:
    void SetUp() override
    {
        scratch_tree::SetUp();
        dir("c/SRC");
        dir("c/DST");
        dir("c/OTHER");
        dir("outside");
        file("outside/SECRET.TXT", "secret");
        for (int i = 0; i < kFiles; ++i) {
            file("c/SRC/" + name_of(i), "source");
            file("c/DST/" + name_of(i), "copy");
        }
        host_reset_for_tests();
        drives("C={T}/c", "c");
        host_size_budgets(1);  // as at start: the readers get their windows
    }

    bool in_dst(const std::string &name)
    {
        host_target t;
        return host_resolve(("\\DST\\" + name).c_str(), t) == 0 && t.exists;
    }

    // The pass: every name the search gives is looked up in DST. At F070, once the readers have
    // read the window from F064 on (the one being taken from), change() runs; each name is then
    // handed to check with its record.
    void pass(std::uint16_t mask, const std::function<void()> &change,
              const std::function<void(const std::string &, const find_record &)> &check)
    {
        find_record rec;
        int found = dos_find_first("\\SRC\\*.*", mask, &rec);
        ASSERT_EQ(found, 0);
        for (; found == 0; found = dos_find_next(&rec)) {
            std::string name = rec.name;
            if (name == "F070.TXT") {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                change();
            }
            check(name, rec);
            in_dst(name);
        }
    }
};

// A change the program makes spoils what was read before it: every result for a change
// anywhere, those read in its directory for a change confined to it. Each change here is of a
// name outside the window being read, so that its own lookup takes nothing from it; the probe
// is a file another process removed meanwhile, which a fresh call finds gone.
TEST_F(readahead, own_changes_spoil_what_was_read_before)
{
    struct row {
        const char *what;
        void (*change)();
        const char *gone;     // removed by another process at the change, below the tree
        const char *probe;    // the name whose lookup must find it gone
        bool in_search;       // the search itself passes over it, else the lookup in DST
    } rows[] = {
        {"an attribute changed anywhere",
         [] { EXPECT_EQ(dos_set_attributes("\\SRC\\F050.TXT", ATTR_READ_ONLY), 0); },
         "c/SRC/F080.TXT", "F080.TXT", true},
        {"a delete in the directory lookups follow into",
         [] { EXPECT_EQ(dos_delete("\\DST\\F050.TXT"), 0); }, "c/DST/F090.TXT", "F090.TXT",
         false},
    };
    // One tree for both: the rows touch different names.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bool seen = false, looked = false;
        pass(
            0,
            [&] {
                r.change();
                ASSERT_EQ(unlink(at(r.gone).c_str()), 0);
            },
            [&](const std::string &name, const find_record &) {
                if (name != r.probe)
                    return;
                seen = true;
                if (!r.in_search) {
                    EXPECT_FALSE(in_dst(name));
                    looked = true;
                }
            });
        EXPECT_EQ(seen, !r.in_search);
        EXPECT_EQ(looked, !r.in_search);
    }
}

// The handle cache let go: the directory now under DST's path is another one than the readers
// read, and what they read there is not taken for it.
TEST_F(readahead, handles_let_go_spoil_what_was_read_through_them)
{
    bool checked = false;
    pass(
        0,
        [&] {
            ASSERT_EQ(rename(at("c/DST").c_str(), at("c/OLD").c_str()), 0);
            dir("c/DST");
            host_forget_dir_handles();
        },
        [&](const std::string &name, const find_record &) {
            if (name == "F100.TXT") {
                EXPECT_FALSE(in_dst(name));
                checked = true;
            }
        });
    EXPECT_TRUE(checked);
}

// A lookup in a third directory is not answered from what was read ahead in DST.
TEST_F(readahead, lookups_elsewhere_are_not_answered_from_another_directory)
{
    bool checked = false;
    pass(
        0, [] {},
        [&](const std::string &name, const find_record &) {
            if (name == "F110.TXT") {
                host_target t;
                ASSERT_EQ(host_resolve("\\OTHER\\F110.TXT", t), 0);
                EXPECT_FALSE(t.exists);
                checked = true;
            }
        });
    EXPECT_TRUE(checked);
}

// Readers see a link as a link: one that leads out of the drive is a system entry of its own,
// which a search without the system bit passes over.
TEST_F(readahead, readers_do_not_follow_links)
{
    ASSERT_EQ(unlink(at("c/SRC/F070.TXT").c_str()), 0);
    link(at("outside/SECRET.TXT"), "c/SRC/F070.TXT");
    bool seen = false;
    pass(
        0, [] {},
        [&](const std::string &name, const find_record &) { seen = seen || name == "F070.TXT"; });
    EXPECT_FALSE(seen);
}

}  // namespace
