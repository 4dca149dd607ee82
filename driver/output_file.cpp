#include "output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

namespace {

/* Tries before giving up on drawing a free name; a clash is already rare. */
constexpr int kAttempts = 100;

/* Fills `bytes` with unpredictable bytes. @return false when the system has none to give. */
bool random_bytes(unsigned char *bytes, size_t len)
{
#if defined(_WIN32)
    return BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(len), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#elif defined(__linux__)
    size_t got = 0;
    while (got < len) {
        ssize_t k = getrandom(bytes + got, len - got, 0);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(k);
    }
    return true;
#else
    arc4random_buf(bytes, len);
    return true;
#endif
}

/* name + "." + 12 random letters and digits. @return false when it does not fit or no randomness. */
bool draw_name(char *out, size_t size, const char *name)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr size_t kRandom = 12;
    size_t len = strlen(name);
    if (len + 1 + kRandom + 1 > size)
        return false;
    unsigned char bytes[kRandom];
    if (!random_bytes(bytes, kRandom))
        return false;
    memcpy(out, name, len);
    out[len] = '.';
    for (size_t i = 0; i < kRandom; i++)
        out[len + 1 + i] = letters[bytes[i] % (sizeof letters - 1)];
    out[len + 1 + kRandom] = '\0';
    return true;
}

#if defined(_WIN32)

/*
 * @return the descriptor of a new, empty file of that name, or -1 (*taken when
 * the name exists). CREATE_NEW fails on any existing name, a link included.
 */
int create_exclusive(const char *name, bool *taken)
{
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *taken = GetLastError() == ERROR_FILE_EXISTS;
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_TEXT);
    if (fd < 0) {
        CloseHandle(h);
        DeleteFileA(name);
    }
    return fd;
}

bool replace(const char *from, const char *to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

#else

/* O_EXCL refuses any existing name, a link included; 0666 less the umask, as fopen gives. */
int create_exclusive(const char *name, bool *taken)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    *taken = fd < 0 && errno == EEXIST;
    return fd;
}

bool replace(const char *from, const char *to)
{
    return rename(from, to) == 0;
}

#endif

} // namespace

#if defined(_WIN32)

bool output_writable(const char *name)
{
    HANDLE h = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    CloseHandle(h);
    return true;
}

#else

bool output_writable(const char *name)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return errno == ENOENT;
    /*
     * Opening a fifo, a socket or a device for writing acts on it (a fifo's
     * reader sees the end of its data), and the run would then replace it:
     * refused untouched. A directory fails the open below, as before.
     */
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return false;
    int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

#endif

bool output_create(output_file *file, const char *name)
{
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        if (!draw_name(file->temp_name, sizeof file->temp_name, name))
            return false;
        bool taken = false;
        int fd = create_exclusive(file->temp_name, &taken);
        if (fd < 0) {
            if (taken)
                continue;
            return false;
        }
        file->stream = fdopen(fd, "w");
        if (file->stream == nullptr) {
            close(fd);
            remove(file->temp_name);
            return false;
        }
        return true;
    }
    return false;
}

bool output_commit(output_file *file, bool written, const char *name)
{
    bool closed = fclose(file->stream) == 0;
    if (written && closed && replace(file->temp_name, name))
        return true;
    remove(file->temp_name);
    return false;
}
