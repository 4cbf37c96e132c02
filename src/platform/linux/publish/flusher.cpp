// The flush thread: it flushes and names a batch while the main flow copies the next one; the
// main flow takes in what it did (listings, losses) at the next batch or when it looks up a name
// of it. One thread for the run, not one per batch: making a thread costs more than a batch's
// flush asks of the main thread.
#include "publish/state.h"

#include <algorithm>

#include <pthread.h>

namespace {

host_publish_part &m = publish_state();

bool flush_asked_locked()
{
    HOST_ASSERT_HELD(m.flush_lock);
    return m.flushes_done != m.flushes_asked;
}

void name_in_flight(host_namer who)
{
    host_flush_and_name(who, m.in_flight, m.flight_live, m.flight_flush, m.flight_error,
                        m.flight_sync);
}

// Made once, it sleeps until a batch is handed to it.
void *flush_thread(void *)
{
    host_locked hold(m.flush_lock);
    for (;;) {
        while (!flush_asked_locked())
            host_lock_wait(m.flush_lock, m.flush_asked_cond);
        std::uint64_t asked = m.flushes_asked;
        host_lock_give(m.flush_lock);
        name_in_flight(host_namer::flush_thread);
        host_lock_take(m.flush_lock);
        m.flushes_done = asked;
        pthread_cond_signal(&m.flush_done_cond);
    }
    return nullptr;
}

// Hands the batch to the flush thread, made now if need be; false when there is no thread to
// be had.
bool ask_flusher()
{
    if (!host_worker_here(m.flusher)) {
        // A child of fork has no flush thread, and the lock may have been held when it was made.
        m.flush_lock = host_lock{};
        pthread_cond_init(&m.flush_asked_cond, nullptr);
        pthread_cond_init(&m.flush_done_cond, nullptr);
        m.flushes_asked = m.flushes_done = 0;
        if (!host_worker_start(m.flusher, flush_thread))
            return false;
    }
    host_locked hold(m.flush_lock);
    ++m.flushes_asked;
    pthread_cond_signal(&m.flush_asked_cond);
    return true;
}

void wait_for_flusher()
{
    if (!host_worker_here(m.flusher)) {
        name_in_flight(host_namer::main_flow);  // forked while the batch was under way: done here
        return;
    }
    if (!m.verify) {
        host_locked hold(m.flush_lock);
        while (flush_asked_locked())
            host_lock_wait(m.flush_lock, m.flush_done_cond);
        return;
    }
    // The read-back of a batch may take long: its progress shows meanwhile, outside the lock.
    host_read_back_shown shown;
    for (;;) {
        {
            host_locked hold(m.flush_lock);
            if (!flush_asked_locked())
                return;
            struct timespec deadline;  // the condition's clock is the default one
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += 250'000'000;
            if (deadline.tv_nsec >= 1'000'000'000) {
                deadline.tv_nsec -= 1'000'000'000;
                ++deadline.tv_sec;
            }
            host_lock_wait_until(m.flush_lock, m.flush_done_cond, deadline);
            if (!flush_asked_locked())
                return;
        }
        shown.update();
    }
}

}  // namespace

void host_start_flush()
{
    m.in_flight = m.pending_count;
    m.naming_dirs.clear();
    {
        // Every signal held off: the handler never sees an entry half changed.
        host_signal_guard hold(host_all_signals());
        for (int i = 0; i < m.in_flight; ++i) {
            host_pending_copy &c = m.pending[i];
            m.flight_live[i] = c.state == copy_state::complete;
            if (m.flight_live[i])
                host_copy_move(c.state, copy_state::in_flight);
        }
    }
    for (int i = 0; i < m.in_flight; ++i)
        if (m.flight_live[i] && std::find(m.naming_dirs.begin(), m.naming_dirs.end(),
                                          m.pending_dir[i]) == m.naming_dirs.end())
            m.naming_dirs.push_back(m.pending_dir[i]);
    m.pending_bytes = 0;
    m.flush_running = ask_flusher();
    if (!m.flush_running)
        name_in_flight(host_namer::main_flow);
}

int host_finish_in_flight()
{
    if (m.in_flight == 0)
        return 0;
    if (m.flush_running)
        wait_for_flusher();
    m.flush_running = false;
    m.naming_dirs.clear();
    int count = m.in_flight;
    m.in_flight = 0;
    return host_take_in_named(count, m.flight_flush, m.flight_error, m.flight_sync);
}

int host_settle_names()
{
    return host_finish_in_flight();
}

bool host_naming_in(const std::string &host_dir)
{
    return m.flush_running &&
           std::find(m.naming_dirs.begin(), m.naming_dirs.end(), host_dir) != m.naming_dirs.end();
}
