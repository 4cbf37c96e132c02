// The lock that knows its holder (in Debug and sanitizer builds), for HOST_ASSERT_HELD.
#include "threads/threads.h"

#include <pthread.h>

namespace {

// The holder, for HOST_ASSERT_HELD: noted by each thread as it gets the mutex, cleared before it
// lets it go.
void note_taken(host_lock &l)
{
#ifdef TVX_CHECK_THREADS
    l.holder = pthread_self();
    l.held = true;
#else
    (void)l;
#endif
}

void note_given(host_lock &l)
{
#ifdef TVX_CHECK_THREADS
    assert(host_lock_held(l));
    l.held = false;
#else
    (void)l;
#endif
}

}  // namespace

void host_lock_take(host_lock &l)
{
    pthread_mutex_lock(&l.mutex);
    note_taken(l);
}

bool host_lock_try(host_lock &l)
{
    if (pthread_mutex_trylock(&l.mutex) != 0)
        return false;
    note_taken(l);
    return true;
}

void host_lock_give(host_lock &l)
{
    note_given(l);
    pthread_mutex_unlock(&l.mutex);
}

void host_lock_wait(host_lock &l, pthread_cond_t &cond)
{
    note_given(l);
    pthread_cond_wait(&cond, &l.mutex);
    note_taken(l);
}

bool host_lock_wait_until(host_lock &l, pthread_cond_t &cond, const struct timespec &abstime)
{
    note_given(l);
    int rc = pthread_cond_timedwait(&cond, &l.mutex, &abstime);
    note_taken(l);
    return rc == 0;
}

void host_lock_renew(host_lock &l)
{
    l = host_lock{};
}

bool host_lock_held(const host_lock &l)
{
#ifdef TVX_CHECK_THREADS
    return l.held && pthread_equal(l.holder, pthread_self());
#else
    (void)l;
    return true;
#endif
}
