/*
 * The input file, opened only when reading it cannot keep the run waiting.
 */
#ifndef VARKEL_INPUT_FILE_H
#define VARKEL_INPUT_FILE_H

#include <cstdio>

/*
 * Opens `name` for reading in text mode, as fopen(name, "r") would, but only
 * a regular file or a directory (which then fails its first read, as before);
 * a fifo, a socket or a device is refused without waiting for a writer.
 * @return the stream, or null when the file cannot be opened or is refused.
 */
FILE *input_open(const char *name);

#endif
