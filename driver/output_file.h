/*
 * An output file that is complete or absent, and never another run's: it is
 * written under a fresh temporary name beside its final name and renamed
 * over it once complete.
 */
#ifndef VARKEL_OUTPUT_FILE_H
#define VARKEL_OUTPUT_FILE_H

#include <cstdio>

struct output_file {
    FILE *stream;       /* text mode, as the direct open would give */
    char temp_name[64]; /* final name + "." + random letters */
};

/*
 * @return true when `name` does not exist or is a regular file that could be
 * opened for writing as it is (nothing is truncated or created); false for a
 * read-only file, a directory and the like, which a direct open would have
 * refused, and for a fifo, a socket or a device, which is left unopened.
 */
bool output_writable(const char *name);

/*
 * Creates a new, empty temporary file beside `name`. Creation is exclusive:
 * an existing file or link of the chosen name is never opened, and another
 * name is drawn. @return false when no file could be created.
 */
bool output_create(output_file *file, const char *name);

/*
 * Closes the temporary file and, when `written` and the close succeeded,
 * renames it over `name`. On any failure the temporary file is removed and
 * `name` is left as it was. @return true when `name` now holds the output.
 */
bool output_commit(output_file *file, bool written, const char *name);

#endif
