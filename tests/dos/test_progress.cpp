// The progress of a long copy after its file's line: when it shows, what it says, and that it
// is gone before the outcome, whatever the outcome.
#include <algorithm>
#include <string>
#include <vector>

#include "dos_fixture.h"

using sim::sim_run;

namespace {

// C:\BIG.DAT of 20,000 bytes, copied in blocks of 1,024; every read takes 100 ms.
class Progress : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A');
        sim::make_file("C:\\BIG.DAT", std::string(20000, 'b'), newer);
        sim::set_largest_block(1024);
        sim::set_read_time(100);
    }
};

std::vector<std::string> statuses(const sim::run_result &r)
{
    std::vector<std::string> shown;
    for (const auto &w : r.writes)
        if (w.stream == sim::STATUS)
            shown.push_back(w.text);
    return shown;
}

// Every status comes after the file's open line and before its outcome, and the last one takes
// the status away.
void expect_between_line_and_outcome(const sim::run_result &r, const std::string &outcome)
{
    std::size_t first = r.writes.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < r.writes.size(); ++i) {
        if (r.writes[i].stream == sim::STATUS) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, r.writes.size());
    ASSERT_GT(first, 0u);
    EXPECT_EQ(r.writes[last].text, "");
    const std::string &before = r.writes[first - 1].text;
    EXPECT_EQ(before.substr(before.size() - open_line("BIG.DAT").size()), open_line("BIG.DAT"));
    ASSERT_LT(last + 1, r.writes.size());
    EXPECT_EQ(r.writes[last + 1].text.rfind(outcome, 0), 0u) << r.writes[last + 1].text;
}

}  // namespace

TEST_F(Progress, ShownAfterASecondFourTimesASecondAndGoneBeforeCopied)
{
    sim::run_result r = sim_run("BIG.DAT", "A:");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(body(r.out), line("BIG.DAT", "Copied") + summary(1));
    // The tenth read ends the first second; then one update per 250 ms.
    // The room an 80-column terminal leaves after the line: the total in short, the rate and
    // the time left.
    EXPECT_EQ(statuses(r), (std::vector<std::string>{" 51% of 19.53kB  10.00kB/s  0:00:01",
                                                      " 66% of 19.53kB  10.00kB/s  0:00:01",
                                                      " 81% of 19.53kB  10.00kB/s  0:00:01",
                                                      " 97% of 19.53kB  10.00kB/s  0:00:01", ""}));
    expect_between_line_and_outcome(r, "Copied\n");
}

// The status says the most that fits the room, and drops what the rest tells too before the
// file's total; where not even that fits, nothing shows.
TEST_F(Progress, ShortenedToTheRoomWithoutLosingTheTotal)
{
    struct row {
        std::size_t room;
        std::string first;  // the first status shown
    };
    const row rows[] = {
        {100, " 51%  10,240 of 20,000 bytes  10.00kB/s  0:00:01"},
        {40, " 51% of 20,000 bytes  10.00kB/s  0:00:01"},
        {39, " 51% of 19.53kB  10.00kB/s  0:00:01"},
        {25, " 51% of 19.53kB  0:00:01"},
        {15, " 51% of 19.53kB"},
        {14, ""},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.room);
        SetUp();
        sim::set_status_room(c.room);
        sim::run_result r = sim_run("BIG.DAT", "A:");
        std::vector<std::string> shown = statuses(r);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), c.first);
        for (const std::string &text : shown)
            EXPECT_LE(text.size(), c.room) << text;
        EXPECT_EQ(shown.back(), "");
    }
}

// Time left follows the rate of the last few seconds: a medium that slows down says so.
TEST_F(Progress, TimeLeftFollowsTheRecentRate)
{
    sim::remove("C:\\BIG.DAT");
    sim::make_file("C:\\BIG.DAT", std::string(200 * 1024, 'b'), newer);
    // After 100 blocks in 10 s, each read takes a second.
    sim::slow_down_after(100, 1000);
    sim::set_status_room(100);
    sim::run_result r = sim::run_args({"BIG.DAT", "A:"});
    std::vector<std::string> shown = statuses(r);
    ASSERT_GE(shown.size(), 60u);
    // 10 kB/s: 190 blocks left at the first status, 19 seconds.
    EXPECT_EQ(shown.front(), "  5%  10,240 of 204,800 bytes  10.00kB/s  0:00:19");
    // Sixteen updates into the slow part the window holds none of the fast one: 1 kB/s, and
    // the 85 blocks left take 85 seconds (an average since the start would say 18).
    EXPECT_NE(std::find(shown.begin(), shown.end(),
                        " 57%  117,760 of 204,800 bytes  1.00kB/s  0:01:25"),
              shown.end());
}

TEST_F(Progress, GoneBeforeAFailure)
{
    sim::fail_reads("C:\\BIG.DAT", 15000);
    sim::run_result r = sim_run("BIG.DAT", "A:");
    EXPECT_EQ(body(r.out), line("BIG.DAT", "Couldn't read source") + summary(0));
    expect_between_line_and_outcome(r, "Couldn't read source\n");
}

TEST_F(Progress, NoneForAShortCopyNorUnderQuietOrList)
{
    struct row {
        const char *what;
        std::uint32_t read_ms;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"under a second", 40, {"BIG.DAT", "A:"}},
        {"/Q", 100, {"BIG.DAT", "A:", "/Q"}},
        {"/L", 100, {"BIG.DAT", "A:", "/L"}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        SetUp();
        sim::set_read_time(c.read_ms);
        sim::run_result r = sim::run_args(c.args);
        EXPECT_TRUE(statuses(r).empty()) << statuses(r).front();
        EXPECT_EQ(r.code, 3);
    }
}
