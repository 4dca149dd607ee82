/*
 * An output file that is complete or absent, and never another run's.
 *
 * Where the system allows it (Linux, a file system that takes O_TMPFILE) the
 * output is written to a file without a name in the output's folder, and
 * linked under a temporary name and renamed over the final name once
 * complete: a run killed while writing leaves nothing behind. Elsewhere it is
 * written under a temporary name that carries the writer's process id,
 * "<name>.tmp-<pid>-<8 letters>", and a later run removes such a file once
 * its writer is gone.
 */
#ifndef VARKEL_OUTPUT_FILE_H
#define VARKEL_OUTPUT_FILE_H

#include <cstdio>

struct output_file {
    FILE *stream;        /* text mode, as the direct open would give */
    bool unnamed;        /* no name yet: an O_TMPFILE file */
    char temp_name[256]; /* the temporary name, once the file has one */
};

/*
 * @return true when `name` does not exist or is a regular file that could be
 * opened for writing as it is (nothing is truncated or created); false for a
 * read-only file, a directory and the like, which a direct open would have
 * refused, and for a fifo, a socket or a device, which is left unopened.
 */
bool output_writable(const char *name);

/*
 * Removes the temporary files of `name` left by writers that are no longer
 * running (a pid that is alive, or that cannot be asked about, keeps its
 * file). Files of other names, links and folders are never touched.
 * @return the number of files removed.
 */
int output_remove_abandoned(const char *name);

/*
 * Creates a new, empty temporary file beside `name`, unnamed where the file
 * system allows it. A named one is created exclusively: an existing file or
 * link of the chosen name is never opened, and another name is drawn.
 * @return false when no file could be created.
 */
bool output_create(output_file *file, const char *name);

/*
 * Closes the temporary file and, when `written` and every byte reached the
 * file, puts it in place of `name`. On any failure the temporary file is
 * removed and `name` is left as it was. @return true when `name` now holds
 * the output.
 */
bool output_commit(output_file *file, bool written, const char *name);

#endif
