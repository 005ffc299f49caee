/* Preloaded into the command (LD_PRELOAD), this makes the system look like
   a file system without files that have no name: every open asking for one
   (O_TMPFILE) fails as such a file system fails it, and all other opens go
   through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

/* The next definition of `name`, as a function pointer: ISO C has no cast
   from dlsym's object pointer to one, but its bytes are the same. */
static void next_definition(const char *name, void *fn, size_t size)
{
    void *found = dlsym(RTLD_NEXT, name);
    memcpy(fn, &found, size);
}

static int refused(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

static mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || refused(flags) ? (mode_t)va_arg(args, unsigned) : 0;
}

#define OPEN(name)                                                      \
    int name(const char *path, int flags, ...)                          \
    {                                                                   \
        va_list args;                                                   \
        va_start(args, flags);                                          \
        const mode_t mode = mode_of(flags, args);                       \
        va_end(args);                                                   \
        if (refused(flags)) {                                           \
            errno = EOPNOTSUPP;                                         \
            return -1;                                                  \
        }                                                               \
        open_fn next;                                                   \
        next_definition(#name, &next, sizeof next);                     \
        return next(path, flags, mode);                                 \
    }
#define OPENAT(name)                                                        \
    int name(int dir, const char *path, int flags, ...)                     \
    {                                                                       \
        va_list args;                                                       \
        va_start(args, flags);                                              \
        const mode_t mode = mode_of(flags, args);                           \
        va_end(args);                                                       \
        if (refused(flags)) {                                               \
            errno = EOPNOTSUPP;                                             \
            return -1;                                                      \
        }                                                                   \
        openat_fn next;                                                     \
        next_definition(#name, &next, sizeof next);                         \
        return next(dir, path, flags, mode);                                \
    }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
