// The progress of a long copy after its file's line: when it shows, what it says, and that it
// is gone before the outcome, whatever the outcome.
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
    EXPECT_EQ(statuses(r), (std::vector<std::string>{" 51%  10,240 bytes of 20,000",
                                                      " 66%  13,312 bytes of 20,000",
                                                      " 81%  16,384 bytes of 20,000",
                                                      " 97%  19,456 bytes of 20,000", ""}));
    expect_between_line_and_outcome(r, "Copied\n");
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
