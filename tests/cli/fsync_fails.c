/* Preloaded into the command by a test: every fsync fails, as on a disk that
   could not keep what was written, so that the run must fail and leave the
   file it would have replaced as it was. */
#include <errno.h>

__attribute__((visibility("default"))) int fsync(int fd)
{
    (void)fd;
    errno = EIO;
    return -1;
}
