// Sleeping locks, and the check that nothing sleeps inside an atomic section.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "modules/kernel/mutex.h"
#include "tests/fakes/kernel/internal.h"
#include "tests/fakes/kernel/net_internal.h"

// Backs the kernel's sleeping locks with standard library locks built inside each structure's own
// state array, and aborts when a thread takes one within run_atomic. The asserts keep a lock built
// there from overrunning the array.
static_assert(sizeof(std::mutex) <= sizeof(mutex::state));
static_assert(sizeof(std::shared_mutex) <= sizeof(rw_semaphore::state));

namespace fk {
namespace {
thread_local int atomic_depth;
}

void might_sleep(const char* what)
{
    // Callers check before they try the lock, so even an uncontended lock aborts in an atomic
    // section.
    if (atomic_depth > 0) {
        fprintf(stderr, "BUG: sleeping function called from invalid context: %s\n", what);
        abort();
    }
}

void run_atomic(void (*fn)(void*), void* arg)
{
    // A counter rather than a flag, so that a nested run_atomic leaves the outer section atomic
    // when it returns.
    atomic_depth++;
    fn(arg);
    atomic_depth--;
}

} // namespace fk

namespace {
std::mutex& as_mutex(struct mutex* lock) { return *std::launder(reinterpret_cast<std::mutex*>(lock->state)); }
std::shared_mutex& as_rwsem(rw_semaphore* sem)
{
    return *std::launder(reinterpret_cast<std::shared_mutex*>(sem->state));
}
} // namespace

extern "C" void __mutex_init(struct mutex* lock, const char* name, struct lock_class_key* key)
{
    new (lock->state) std::mutex;
    lock->name = name;
    lock->key = key;
}

extern "C" void mutex_lock(struct mutex* lock)
{
    fk::might_sleep("mutex_lock");
    as_mutex(lock).lock();
}

extern "C" void mutex_unlock(struct mutex* lock) { as_mutex(lock).unlock(); }

extern "C" void down_write(rw_semaphore* sem)
{
    fk::might_sleep("down_write");
    as_rwsem(sem).lock();
    // Noted after the lock is won and cleared before it is released, so a late clear cannot wipe
    // out the next writer's note.
    fk_note_pernet_writer(sem, true);
}

extern "C" void up_write(rw_semaphore* sem)
{
    fk_note_pernet_writer(sem, false);
    as_rwsem(sem).unlock();
}
