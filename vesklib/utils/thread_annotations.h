// Attributes that let clang check, at compile time, which lock guards which data
// (`-Wthread-safety`): a field marked GUARDED_BY(mu_) read or written without mu_ held,
// or a function marked REQUIRES(mu_) called without it, is a compile error in the
// thread-safety build (`./run lockcheck`). Under g++, which has no such analysis, every
// macro is empty and the code is unchanged.
//
// The lock types that carry these attributes are in vesklib/utils/mutex.h; the standard
// library's own mutexes carry none, so the analysis cannot see them.
//
// Where the analysis cannot follow a correct pattern, NO_THREAD_SAFETY_ANALYSIS turns it
// off for one small function, with a line saying why.
#pragma once

#if defined(__clang__)
#define VESK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), or an object that holds one for its scope.
#ifndef CAPABILITY
#define CAPABILITY(x) VESK_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY VESK_THREAD_ANNOTATION(scoped_lockable)
#endif

// Data read and written only with the lock held; for a pointer, the data it points to.
#ifndef GUARDED_BY
#define GUARDED_BY(x) VESK_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VESK_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// The caller must hold the lock (exclusively, or at least shared), and still holds it
// on return.
#ifndef REQUIRES
#define REQUIRES(...) VESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) VESK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

// The function takes (or gives back) the lock and returns with it held (or free).
#ifndef ACQUIRE
#define ACQUIRE(...) VESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) VESK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
// The function tries to take the lock and returns the given value when it did.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) VESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) VESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) VESK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif

// The caller must not hold the lock: the function takes it itself.
#ifndef EXCLUDES
#define EXCLUDES(...) VESK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// The function checks at run time that the lock is held; the analysis takes it as held.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) VESK_THREAD_ANNOTATION(assert_capability(x))
#endif

// The function returns a reference to the named lock.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) VESK_THREAD_ANNOTATION(lock_returned(x))
#endif

// The function is not checked; callers still are, against its other attributes.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VESK_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
