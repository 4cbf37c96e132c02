// The simulated machine's console, keyboard, interrupt key, memory and process end.
#include "sim_state.h"

using namespace sim;

namespace sim {

// Takes one CHECK_ bit, not a mask. The slot it gives indexes check_counts, so check_interrupt and
// checks() must both go through here; CHECK_FILE_WRITE takes slot 3 by the default branch.
static std::size_t kind_index(unsigned kind)
{
    switch (kind) {
    case CHECK_CONSOLE:
        return 0;
    case CHECK_KEYBOARD:
        return 1;
    case CHECK_FILE_READ:
        return 2;
    default:
        return 3;
    }
}

static void run_interrupt_routine()
{
    machine &m = the_machine();
    // With no routine installed the press stays pending, so a later check can still deliver it.
    if (!m.interrupt_pending || m.interrupt_done || m.interrupt_routine == nullptr)
        return;
    // As on DOS: the routine runs once, and the key is ignored from then on.
    m.interrupt_pending = false;
    // Both flags change before the call, because the routine may use services that check for the
    // key again, or leave by the exception dos_exit throws.
    m.interrupt_done = true;
    m.interrupt_routine();
}

void check_interrupt(unsigned kind)
{
    machine &m = the_machine();
    ++m.check_counts[kind_index(kind)];
    // The kind is tested before the increment, so other kinds do not advance the count. After
    // interrupt_at(2, CHECK_FILE_READ | CHECK_FILE_WRITE), a console check leaves interrupt_seen
    // at 0, a read makes it 1 and a write makes it 2, which raises the press.
    if (m.interrupt_nth != 0 && (m.interrupt_kinds & kind) != 0 &&
        ++m.interrupt_seen == m.interrupt_nth) {
        m.interrupt_pending = true;
        m.interrupt_nth = 0;
    }
    // Runs at every check, not just the nth, to deliver a press still waiting for a routine.
    run_interrupt_routine();
}

void interrupt_at(unsigned nth, unsigned kinds)
{
    machine &m = the_machine();
    m.interrupt_nth = nth;
    m.interrupt_kinds = kinds;
    m.interrupt_seen = 0;
}

std::size_t checks(unsigned kinds)
{
    machine &m = the_machine();
    std::size_t total = 0;
    for (unsigned kind : {CHECK_CONSOLE, CHECK_KEYBOARD, CHECK_FILE_READ, CHECK_FILE_WRITE})
        if ((kinds & kind) != 0)
            total += m.check_counts[kind_index(kind)];
    return total;
}

void type_ahead(const std::string &keys)
{
    // Unsigned, so a byte of 0x80 or more does not turn into a negative key like the -1 of a
    // closed input.
    for (unsigned char c : keys)
        the_machine().waiting_keys.push_back(c);
}

void press(const std::string &keys, std::function<void()> action)
{
    the_machine().presses.push_back({keys, false, std::move(action)});
}

void press_interrupt(std::function<void()> action)
{
    the_machine().presses.push_back({"", true, std::move(action)});
}

std::size_t keys_waiting()
{
    return the_machine().waiting_keys.size();
}

std::size_t presses_left()
{
    return the_machine().presses.size();
}

const std::string &out_text()
{
    return the_machine().out;
}

const std::string &err_text()
{
    return the_machine().err;
}

const std::string &transcript()
{
    return the_machine().transcript;
}

// Keys, presses, check counts and an armed or pending interrupt carry over from before the run;
// only the capture and the routine's state start afresh.
void begin_run()
{
    machine &m = the_machine();
    m.out.clear();
    m.err.clear();
    m.transcript.clear();
    m.writes.clear();
    m.interrupt_routine = nullptr;
    m.interrupt_done = false;
}

run_result end_run(int code)
{
    machine &m = the_machine();
    run_result r;
    r.out = m.out;
    r.err = m.err;
    r.transcript = m.transcript;
    r.writes = m.writes;
    r.code = code;
    // Counted before the clearing below, which would make both figures 0.
    r.handles_at_exit = m.handles.size();
    r.blocks_at_exit = m.blocks.size();
    // The process end closes every file and gives back every block.
    m.handles.clear();
    for (void *block : m.blocks)
        delete[] static_cast<unsigned char *>(block);
    m.blocks.clear();
    m.searches.clear();
    return r;
}

}  // namespace sim

// --- Console ---------------------------------------------------------------------------------

void dos_console_write(int stream, const char *text, std::size_t len)
{
    // Comes before the capture: if the routine ends the program here, this piece is never
    // recorded.
    check_interrupt(CHECK_CONSOLE);
    machine &m = the_machine();
    std::string piece(text, len);
    (stream == DOS_STDERR ? m.err : m.out) += piece;
    m.transcript += piece;
    // Writes "A" and "B" to one stream become one record "AB"; a status or the other stream
    // between them keeps them apart.
    if (!m.writes.empty() && m.writes.back().stream == stream)
        m.writes.back().text += piece;
    else
        m.writes.push_back({stream, piece});
}

void dos_show_status(const char *text)
{
    the_machine().writes.push_back({STATUS, text});
}

std::size_t dos_status_room()
{
    return the_machine().status_room;
}

std::uint32_t dos_clock_ms()
{
    return the_machine().clock_ms;
}

int dos_key_waiting()
{
    // Scripted presses do not count as waiting; only dos_read_key turns them into keys.
    check_interrupt(CHECK_KEYBOARD);
    return the_machine().waiting_keys.empty() ? 0 : 1;
}

int dos_read_key()
{
    check_interrupt(CHECK_KEYBOARD);
    machine &m = the_machine();
    for (;;) {
        if (!m.waiting_keys.empty()) {
            int key = m.waiting_keys.front();
            m.waiting_keys.pop_front();
            return key;
        }
        if (m.presses.empty())
            return -1;  // the input is closed: no key can ever come
        // Taken off the queue before its action runs, so the action sees and may extend the queue
        // without it. Keys the action types come ahead of the press's own.
        key_press p = std::move(m.presses.front());
        m.presses.pop_front();
        if (p.action)
            p.action();
        if (p.interrupt) {
            m.interrupt_pending = true;
            run_interrupt_routine();
            continue;  // a routine that returns leaves the read waiting
        }
        type_ahead(p.keys);
    }
}

void dos_set_interrupt_routine(void (*routine)())
{
    the_machine().interrupt_routine = routine;
}

// --- Memory ----------------------------------------------------------------------------------

std::uint16_t dos_largest_block()
{
    std::uint16_t size = the_machine().largest_block;
    return size >= 0xFFFF ? 0xFFFE : size;
}

void *dos_alloc(std::uint16_t size)
{
    machine &m = the_machine();
    ++m.alloc_calls;
    // Tests alloc_limit, not largest_block, so a size that dos_largest_block reports can still be
    // refused.
    if (size == 0 || size > m.alloc_limit)
        return nullptr;
    void *block = new unsigned char[size];
    m.blocks.insert(block);
    return block;
}

void dos_free(void *block)
{
    machine &m = the_machine();
    if (block == nullptr)
        return;
    // A block released twice is no longer in the set, so it is counted and not deleted again.
    if (m.blocks.erase(block) == 0) {
        ++m.bad_frees;
        return;
    }
    delete[] static_cast<unsigned char *>(block);
}

// --- Process end -----------------------------------------------------------------------------

void dos_exit(int code)
{
    // What the program left is counted by end_run before the process end releases it.
    throw sim_exit{code};
}
