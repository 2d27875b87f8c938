// What the front end (piclib.cpp) shares with the lenient and mapped loads
// (picany.cpp): opening a file, a new record, and a reader's result turned
// into the caller's. Private to the library.
#pragma once

#include <cstdio>

#include "pic.h"

// A picture file opened for reading, with its reason cleared; null, the
// reason recorded, when it cannot be opened or is a directory.
std::FILE *pic_open_file(const char *path);
// A new record with its pointers cleared; null, the reason recorded, when
// out of memory.
PICTURE *pic_new_record();
// A reader's result: the picture in the layout asked for (type -1: as
// read), or null, the picture freed, when reading or converting failed.
PICTURE *pic_finish(PICTURE *pic, int status, int type);
// A whole file in memory, any picture pic_read_any_memory reads, mapped
// through `map` as it is read (picany.cpp): with `state`, through those rows
// (fresh, and of the picture's width, else the load fails), else through
// rows of its own. Flags as the lenient read takes them; the opacity is read
// too when the map has a transparent entry. The reason and format are the
// caller's to clear. Null on failure, the reason recorded.
PICTURE *pic_read_mapped_memory(const uint8_t *data, size_t size, const pic_map *map, pic_map_rows *state, int flags);
