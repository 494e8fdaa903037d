// Clang thread-safety annotations. Other compilers see empty macros, so the
// annotations document the locking everywhere and are checked under clang
// with -Wthread-safety.
#ifndef KDL_ENGINE_THREAD_ANNOTATIONS_H_
#define KDL_ENGINE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KDL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KDL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KDL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KDL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KDL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KDL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KDL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KDL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KDL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KDL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KDL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KDL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KDL_ENGINE_THREAD_ANNOTATIONS_H_
