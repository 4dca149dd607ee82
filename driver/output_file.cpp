#include "output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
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
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

namespace {

/* Tries before giving up on drawing a free name; a clash is already rare. */
constexpr int kAttempts = 100;
/* Random letters after the pid: with the pid, enough to keep concurrent runs apart. */
constexpr size_t kRandom = 8;
const char kTempMark[] = ".tmp-";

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

unsigned long current_pid()
{
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* name + ".tmp-" + pid + "-" + 8 random letters. @return false when it does not fit or no randomness. */
bool draw_name(char *out, size_t size, const char *name)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kRandom];
    if (!random_bytes(bytes, kRandom))
        return false;
    char tail[kRandom + 1];
    for (size_t i = 0; i < kRandom; i++)
        tail[i] = letters[bytes[i] % (sizeof letters - 1)];
    tail[kRandom] = '\0';
    int len = snprintf(out, size, "%s%s%lu-%s", name, kTempMark, current_pid(), tail);
    return len > 0 && static_cast<size_t>(len) < size;
}

/*
 * @return the pid in `entry` when it is one of `base`'s temporary names
 * ("<base>.tmp-<pid>-<8 letters>"), else 0.
 */
unsigned long temp_owner(const char *entry, const char *base)
{
    size_t base_len = strlen(base);
    size_t mark_len = sizeof kTempMark - 1;
    if (strncmp(entry, base, base_len) != 0 || strncmp(entry + base_len, kTempMark, mark_len) != 0)
        return 0;
    const char *p = entry + base_len + mark_len;
    unsigned long pid = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        if (digits == 10)
            return 0;
        pid = pid * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (digits == 0 || *p != '-')
        return 0;
    p++;
    for (size_t i = 0; i < kRandom; i++, p++)
        if (!is_letter(*p))
            return 0;
    return *p == '\0' ? pid : 0;
}

/* The part of `name` after its last separator, and the length of the folder part before it. */
const char *base_of(const char *name, size_t *folder_len)
{
    const char *base = name;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    *folder_len = static_cast<size_t>(base - name);
    return base;
}

#if defined(_WIN32)

/* A process that cannot be opened for lack of rights is alive; only a pid no process has is gone. */
bool process_gone(unsigned long pid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    bool gone = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    return gone;
}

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

bool process_gone(unsigned long pid)
{
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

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

/* The folder of `name` ("." for the current one) into `folder`. @return false when it does not fit. */
bool folder_of(const char *name, char *folder, size_t size)
{
    size_t folder_len = 0;
    base_of(name, &folder_len);
    const char *from = folder_len == 0 ? "." : name;
    const size_t len = folder_len == 0 ? 1 : folder_len;
    if (len >= size)
        return false;
    memcpy(folder, from, len);
    folder[len] = '\0';
    return true;
}

#endif

/* A temporary name's writer (0: not a temporary name) that is neither this run nor still running. */
bool abandoned(unsigned long pid)
{
    return pid != 0 && pid != current_pid() && process_gone(pid);
}

#if defined(O_TMPFILE)

/*
 * @return the descriptor of a file without a name in the folder of `name`;
 * -1 with *unsupported when the file system (or the kernel) has no such
 * files, or when /proc, which names the file for linking, is missing.
 */
int create_unnamed(const char *name, bool *unsupported)
{
    char folder[sizeof output_file::temp_name];
    if (!folder_of(name, folder, sizeof folder)) {
        *unsupported = true;
        return -1;
    }
    int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        return -1;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (access(path, F_OK) != 0) {
        close(fd);
        *unsupported = true;
        return -1;
    }
    return fd;
}

/* Gives the unnamed file of `fd` a fresh temporary name beside `name`. */
bool link_unnamed(output_file *file, int fd, const char *name)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        if (!draw_name(file->temp_name, sizeof file->temp_name, name))
            return false;
        if (linkat(AT_FDCWD, path, AT_FDCWD, file->temp_name, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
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

int output_remove_abandoned(const char *name)
{
    size_t folder_len = 0;
    const char *base = base_of(name, &folder_len);
    char pattern[sizeof output_file::temp_name];
    if (folder_len + strlen(base) + sizeof kTempMark + 1 >= sizeof pattern)
        return 0;
    snprintf(pattern, sizeof pattern, "%.*s%s%s*", static_cast<int>(folder_len), name, base, kTempMark);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int removed = 0;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !abandoned(temp_owner(found.cFileName, base)))
            continue;
        char path[sizeof output_file::temp_name * 2];
        snprintf(path, sizeof path, "%.*s%s", static_cast<int>(folder_len), name, found.cFileName);
        if (DeleteFileA(path))
            removed++;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return removed;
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

int output_remove_abandoned(const char *name)
{
    char folder[sizeof output_file::temp_name];
    if (!folder_of(name, folder, sizeof folder))
        return 0;
    size_t folder_len = 0;
    const char *base = base_of(name, &folder_len);
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return 0;
    int removed = 0;
    while (const dirent *entry = readdir(dir)) {
        if (!abandoned(temp_owner(entry->d_name, base)))
            continue;
        struct stat st;
        /* Only the writer's own kind of file: a link or a folder of that name is someone else's. */
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0)
            removed++;
    }
    closedir(dir);
    return removed;
}

#endif

bool output_create(output_file *file, const char *name)
{
    output_remove_abandoned(name);
    file->unnamed = false;
    file->temp_name[0] = '\0';
#if defined(O_TMPFILE)
    bool unsupported = false;
    int unnamed = create_unnamed(name, &unsupported);
    if (unnamed >= 0) {
        file->stream = fdopen(unnamed, "w");
        if (file->stream == nullptr) {
            close(unnamed);
            return false;
        }
        file->unnamed = true;
        return true;
    }
    if (!unsupported)
        return false;
#endif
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
#if defined(O_TMPFILE)
    if (file->unnamed) {
        /*
         * The file needs a name while its descriptor is open, so every byte is
         * flushed first: what the link shows is then what the close keeps.
         */
        bool linked = written && fflush(file->stream) == 0 && !ferror(file->stream) &&
                      link_unnamed(file, fileno(file->stream), name);
        bool closed = fclose(file->stream) == 0;
        if (linked && closed && replace(file->temp_name, name))
            return true;
        if (linked)
            remove(file->temp_name);
        return false;
    }
#endif
    bool closed = fclose(file->stream) == 0;
    if (written && closed && replace(file->temp_name, name))
        return true;
    remove(file->temp_name);
    return false;
}
