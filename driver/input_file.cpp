#include "input_file.h"

#if defined(_WIN32)

/* No fifo or device can take a plain file name in the current folder. */
FILE *input_open(const char *name)
{
    return fopen(name, "r");
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool readable_kind(const struct stat &st)
{
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

} // namespace

FILE *input_open(const char *name)
{
    /* Refused before any open: opening some devices acts on them. */
    struct stat st;
    if (stat(name, &st) != 0 || !readable_kind(st))
        return nullptr;
    /* Non-blocking and checked again, for a fifo put in its place since. */
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !readable_kind(st) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *in = fdopen(fd, "r");
    if (in == nullptr)
        close(fd);
    return in;
}

#endif
