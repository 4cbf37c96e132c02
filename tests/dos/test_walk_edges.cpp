// A walk that passes over a directory too deep for the current-directory string goes on from
// where it was: the directories listed after it are visited.
#include "dos_fixture.h"

using sim::sim_run;

namespace {

class WalkEdges : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A');
        sim::make_dir("A:\\KEEP");
        sim::set_current_dir("A:\\KEEP");
        sim::make_dir("C:\\WORK");
    }
};

}  // namespace

TEST_F(WalkEdges, SiblingOfADirectoryTooDeepIsVisited)
{
    // A parent of 70 characters: a short name below it fits, a whole 8.3 name does not.
    std::string dir = "C:\\WORK";
    while (dir.size() + 9 <= 77) {
        dir += "\\DDDDDDDD";
        sim::make_dir(dir);
    }
    std::string deep = dir + "\\EEEEEEEE.EEE";
    sim::make_dir(deep);
    sim::make_file(deep + "\\LOST.TXT", "lost", newer);
    sim::make_dir(dir + "\\F");
    sim::make_file(dir + "\\F\\F.TXT", "beside", newer);
    sim::set_current_dir("C:\\WORK");
    sim::run_result r = sim_run("*.TXT", "A:", "/GS");
    EXPECT_EQ(body(r.out), line(dir + "\\F\\F.TXT", "Copied") + summary(1));
    EXPECT_EQ(r.err, "Couldn't enter directory " + deep +
                         ": its DOS path would be longer than 79 characters\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(sim::contents("A:\\KEEP\\F.TXT"), "beside");
}
