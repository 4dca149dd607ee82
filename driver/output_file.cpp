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

bool output_create(output_file *file, const char *name)
{
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        if (!draw_name(file->temp_name, sizeof file->temp_name, name))
            return false;
        /* CREATE_NEW fails on any existing name, a link included. */
        HANDLE h = CreateFileA(file->temp_name, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return false;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_TEXT);
        if (fd < 0) {
            CloseHandle(h);
            DeleteFileA(file->temp_name);
            return false;
        }
        file->stream = _fdopen(fd, "w");
        if (file->stream == nullptr) {
            _close(fd);
            DeleteFileA(file->temp_name);
            return false;
        }
        return true;
    }
    return false;
}

bool output_commit(output_file *file, bool written, const char *name)
{
    bool closed = fclose(file->stream) == 0;
    if (written && closed && MoveFileExA(file->temp_name, name, MOVEFILE_REPLACE_EXISTING) != 0)
        return true;
    DeleteFileA(file->temp_name);
    return false;
}

#else

bool output_writable(const char *name)
{
    /* Non-blocking, so a pipe without a reader is refused rather than waited on. */
    int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    close(fd);
    return true;
}

bool output_create(output_file *file, const char *name)
{
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        if (!draw_name(file->temp_name, sizeof file->temp_name, name))
            return false;
        /* O_EXCL refuses any existing name, a link included; 0666 less the umask, as fopen gives. */
        int fd = open(file->temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        file->stream = fdopen(fd, "w");
        if (file->stream == nullptr) {
            close(fd);
            unlink(file->temp_name);
            return false;
        }
        return true;
    }
    return false;
}

bool output_commit(output_file *file, bool written, const char *name)
{
    bool closed = fclose(file->stream) == 0;
    if (written && closed && rename(file->temp_name, name) == 0)
        return true;
    unlink(file->temp_name);
    return false;
}

#endif
