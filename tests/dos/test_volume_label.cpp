// /Vdrive:label: the label as the system reports it, the prompt, the keys that answer it and
// those that do not, and how the check ends.
#include <functional>

#include "dos_fixture.h"
#include "run/volume_label.h"

using sim::sim_run;

namespace {

// Sets volume labels, scripts the keystrokes, runs a copy to A: with /V switches and checks which
// prompts appear and whether the copy is made. Changing a disk is played by a key press that
// carries an action, so the new label is in place when the program looks again after the key.
// CheckTable sorts its rows by how the run ends, each ending with its own report and exit code.
// The last test calls read_volume_label directly, without a run.
std::string prompt(const std::string &label, char drive)
{
    return "Put disk with volume label " + label + " in drive " + drive +
           ":\nPress any key when ready\n\n";
}

// Returns the disk change as an action for sim::press instead of making it at once, so the old
// label still stands when the prompt appears. Only the pointer to the label is captured, so the
// text must outlive the action, as the string literals used here do.
std::function<void()> insert(char drive, const char *label)
{
    return [=] { sim::set_label(drive, label); };
}

// STOPPED and INPUT_ENDED share exit code 1 and an empty report; only the error stream tells them
// apart.
enum ending { COPIED, STOPPED, INPUT_ENDED, ABORTED };

struct label_case {
    const char *name;
    std::function<void()> setup;  // labels and keystrokes
    std::vector<std::string> switches;
    std::string err;  // prompts and messages, before the end-of-input line if any
    ending end;
};

class VolumeLabel : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        // A new drive has no label: the rows for several drives and for an empty expected label
        // depend on that.
        sim::add_drive('A');
        sim::add_drive('B');
        sim::make_file("C:\\F.TXT", "f", newer);
    }
};

}  // namespace

TEST_F(VolumeLabel, CheckTable)
{
    const std::string incomplete = "Volume label incomplete\n";
    const label_case cases[] = {
        {"short label matches", [] { sim::set_label('A', "BOOKS"); }, {"/VA:BOOKS"}, "", COPIED},
        {"eight characters", [] { sim::set_label('A', "ARCHIVE0"); }, {"/VA:ARCHIVE0"}, "",
         COPIED},
        {"eleven characters, shown as ARCHIVE0.001",
         [] { sim::set_label('A', "ARCHIVE0001"); },
         {"/VA:ARCHIVE0001"},
         "",
         COPIED},
        {"lower-case switch", [] { sim::set_label('A', "BOOKS"); }, {"/va:books"}, "", COPIED},
        {"wrong disk, then the right one with a key",
         [] {
             sim::set_label('A', "OTHER");
             // OTHER brings up the prompt; the key then comes together with the right disk, so one
             // prompt is enough.
             sim::press("x", insert('A', "BOOKS"));
         },
         {"/VA:BOOKS"},
         prompt("BOOKS", 'A'),
         COPIED},
        {"a key with the wrong disk still in: asked again",
         [] {
             sim::set_label('A', "OTHER");
             // This key brings no new disk, so the check fails again and prompts a second time
             // before "y" brings BOOKS.
             sim::press("x");
             sim::press("y", insert('A', "BOOKS"));
         },
         {"/VA:BOOKS"},
         prompt("BOOKS", 'A') + prompt("BOOKS", 'A'),
         COPIED},
        {"typed-ahead keys do not answer",
         [] {
             sim::set_label('A', "OTHER");
             // Three keys are waiting before the prompt. If they counted as answers, OTHER would
             // be checked again and further prompts would follow; just one is expected.
             sim::type_ahead("abc");
             sim::press("x", insert('A', "BOOKS"));
         },
         {"/VA:BOOKS"},
         prompt("BOOKS", 'A'),
         COPIED},
        {"two switches for one drive: the later first",
         [] {
             // ONE is in the drive, yet /VA:TWO is checked first and asks for TWO. With TWO
             // inserted, /VA:ONE no longer matches and asks for ONE.
             sim::set_label('A', "ONE");
             sim::press("x", insert('A', "TWO"));
             sim::press("y", insert('A', "ONE"));
         },
         {"/VA:ONE", "/VA:TWO"},
         prompt("TWO", 'A') + prompt("ONE", 'A'),
         COPIED},
        {"several drives, from the last switch to the first",
         [] {
             sim::press("x", insert('B', "BEE"));
             sim::press("y", insert('A', "AYE"));
         },
         {"/VA:AYE", "/VB:BEE"},
         prompt("BEE", 'B') + prompt("AYE", 'A'),
         COPIED},
        {"no colon", [] {}, {"/VA"}, incomplete, STOPPED},
        {"too short", [] {}, {"/V"}, incomplete, STOPPED},
        {"character 3 not a colon", [] { sim::set_label('A', "X"); }, {"/VAB:X"}, incomplete,
         STOPPED},
        {"malformed before well-formed: reported after it is met",
         [] {
             // The last switch is handled first, so the prompt for DISK is answered before the
             // malformed /VA stops the run.
             sim::set_label('B', "OTHER");
             sim::press("x", insert('B', "DISK"));
         },
         {"/VA", "/VB:DISK"},
         prompt("DISK", 'B') + incomplete,
         STOPPED},
        {"lower-case label on the disk never matches",
         [] {
             // The switch's label is raised to upper case, as the lower-case switch row shows, but
             // the disk's label is compared as it stands.
             sim::set_label('A', "books");
             sim::press("x");
         },
         {"/VA:BOOKS"},
         prompt("BOOKS", 'A') + prompt("BOOKS", 'A'),
         INPUT_ENDED},
        {"no label never matches", [] { sim::set_label('A', std::nullopt); }, {"/VA:BOOKS"},
         prompt("BOOKS", 'A'), INPUT_ENDED},
        {"no label, empty expected label",
         [] { sim::press("x"); },
         {"/VA:"},
         prompt("", 'A') + prompt("", 'A'),
         INPUT_ENDED},
        {"expected label longer than eleven",
         [] { sim::set_label('A', "ARCHIVE0001"); },
         {"/VA:ARCHIVE00012"},
         prompt("ARCHIVE00012", 'A'),
         INPUT_ENDED},
        {"no such drive: said once, then the prompts",
         [] { sim::press("x"); },
         {"/VQ:X"},
         "Drive Q: is not in TVX_DRIVES\n" + prompt("X", 'Q') + prompt("X", 'Q'),
         INPUT_ENDED},
        {"typed-ahead keys only: the input ends",
         [] {
             sim::set_label('A', "OTHER");
             // These keys are thrown away and no press follows, so the wait at the first prompt
             // finds the script at its end.
             sim::type_ahead("abc");
         },
         {"/VA:BOOKS"},
         prompt("BOOKS", 'A'),
         INPUT_ENDED},
        {"interrupt key at the prompt",
         [] {
             sim::set_label('A', "OTHER");
             sim::press_interrupt();
         },
         {"/VA:BOOKS"},
         prompt("BOOKS", 'A'),
         ABORTED},
        {"interrupt key at the second prompt",
         [] {
             sim::set_label('A', "OTHER");
             sim::press("x");
             // Presses are used in order: "x" answers the first prompt, and the interrupt key
             // meets the second.
             sim::press_interrupt();
         },
         {"/VA:BOOKS"},
         prompt("BOOKS", 'A') + prompt("BOOKS", 'A'),
         ABORTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Must follow SetUp, which would otherwise wipe out the row's labels and keys.
        c.setup();
        std::vector<std::string> args{"*.TXT", "A:"};
        // Keeps the row's order of switches, which decides the order of the prompts.
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        sim::run_result r = sim::run_args(args);
        switch (c.end) {
        case COPIED:
            EXPECT_EQ(body(r.out), line("F.TXT", "Copied") + summary(1));
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.code, 3);
            break;
        case STOPPED:
            EXPECT_EQ(body(r.out), summary(0));
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.code, 1);
            break;
        // The braces give rest its own scope; without them the jump to the next case would cross
        // its initialization, which C++ forbids.
        case INPUT_ENDED: {
            EXPECT_EQ(body(r.out), summary(0));
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            // The min keeps the start within the string: substr throws if it begins beyond the
            // end, and a short error stream should fail the comparison above instead.
            std::string rest = r.err.substr(std::min(c.err.size(), r.err.size()));
            // One line of its own after the last prompt.
            EXPECT_FALSE(rest.empty());
            // The only newline must be the last character. An empty rest would pass here, since
            // find gives npos and size() - 1 wraps round to the same value; hence the check for
            // emptiness before it.
            EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
            EXPECT_EQ(rest.find("Put disk"), std::string::npos) << rest;
            EXPECT_EQ(r.code, 1);
            break;
        }
        case ABORTED:
            // An abort prints no summary, unlike the other three endings.
            EXPECT_EQ(body(r.out), "Aborted at your request\n");
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.code, 0);
            break;
        }
        EXPECT_EQ(sim::exists("A:\\F.TXT"), c.end == COPIED);
        // Unused presses mean that the program asked less often than the row scripted.
        EXPECT_EQ(sim::presses_left(), 0u);
    }
}

TEST_F(VolumeLabel, KeysPressedWithTheAnswerAreThrownAway)
{
    sim::set_label('A', "OTHER");
    // "x" answers the prompt; "y" and "z" arrive with it and must not be left for a later
    // question.
    sim::press("xyz", insert('A', "BOOKS"));
    sim::run_result r = sim_run("*.TXT", "A:", "/VA:BOOKS");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(sim::keys_waiting(), 0u);
}

TEST_F(VolumeLabel, RunGoesOnWithTheDiskOfTheEarlierSwitch)
{
    sim::set_label('A', "ONE");
    sim::press("x", insert('A', "TWO"));
    sim::press("y", insert('A', "ONE"));
    sim::run_result r = sim_run("*.TXT", "A:", "/VA:ONE", "/VA:TWO");
    EXPECT_EQ(r.code, 3);
    // /VA:ONE is typed first and so checked last, which leaves its disk in the drive for the copy.
    EXPECT_EQ(sim::label_of('A'), "ONE");
    // The prompts come before any report line.
    EXPECT_EQ(r.transcript.find("Put disk"), r.out.size() - body(r.out).size());
}

TEST_F(VolumeLabel, ReadVolumeLabelTurnsTheElevenCharacterFormBack)
{
    struct read_case {
        std::optional<std::string> label;
        int found;
        const char *name;
    };
    // A search returns ARCHIVE0001 as ARCHIVE0.001, and the reader has to take the dot out again,
    // also for nine characters. Case is left alone: "books" stays as it is.
    const read_case cases[] = {
        {"BOOKS", 1, "BOOKS"},          {"ARCHIVE0", 1, "ARCHIVE0"},
        {"ARCHIVE00", 1, "ARCHIVE00"},  {"ARCHIVE0001", 1, "ARCHIVE0001"},
        {"books", 1, "books"},          {std::nullopt, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label.value_or("<none>"));
        sim::set_label('A', c.label);
        // Cleared for each row, so that a name from the row before cannot satisfy the comparison.
        find_record rec{};
        EXPECT_EQ(read_volume_label('A', &rec), c.found);
        if (c.found) {
            EXPECT_STREQ(rec.name, c.name);
        }
    }
    find_record rec{};
    // A drive that does not exist gives the same 0 as a disk without a label.
    EXPECT_EQ(read_volume_label('Q', &rec), 0);
}
