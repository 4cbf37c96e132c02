// The stored attribute values remembered per inode while its change time (to the nanosecond)
// stays the same: every write of an extended attribute and every mode change moves it, and the
// door forgets them at every change the program makes (host_forget_dosattribs).
#include "attrib/stores.h"

#include <new>

#include <sys/stat.h>

// A memo is only ever a saving: where memory runs out it is not kept, and the call is made.
namespace {

host_attrib_part &m = attrib_state();

// The slot of st's inode; nullptr when the slots cannot be had.
host_attrib_part::dosattrib_memo *slot_of(const struct stat &st)
{
    if (m.dosattribs.empty()) {
        try {
            m.dosattribs.resize(host_attrib_part::DOSATTRIB_MEMOS);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    std::size_t h = static_cast<std::size_t>(st.st_ino) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::size_t>(st.st_dev);
    return &m.dosattribs[(h >> 20) % host_attrib_part::DOSATTRIB_MEMOS];
}

}  // namespace

bool host_recall_dosattrib(const struct stat &st, std::uint32_t &word, int &answer)
{
    const host_attrib_part::dosattrib_memo *slot = slot_of(st);
    if (slot == nullptr)
        return false;
    const host_attrib_part::dosattrib_memo &s = *slot;
    if (s.epoch != m.dosattrib_epoch || s.device != st.st_dev || s.inode != st.st_ino ||
        !host_same_time(s.ctime, st.st_ctim))
        return false;
    word = s.word;
    answer = s.answer;
    return true;
}

void host_remember_dosattrib(const struct stat &st, std::uint32_t word, int answer)
{
    if (host_attrib_part::dosattrib_memo *slot = slot_of(st))
        *slot = {st.st_dev, st.st_ino, st.st_ctim, word, answer, m.dosattrib_epoch};
}

void host_forget_dosattribs(const struct stat *entry)
{
    if (entry == nullptr) {
        ++m.dosattrib_epoch;
        return;
    }
    // Our own changes move the change time too, but within one clock tick that may not show.
    if (!m.dosattribs.empty())
        slot_of(*entry)->epoch = 0;
}
