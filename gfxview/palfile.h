// Palette files as painting programs load and save them: GIMP's .gpl,
// JASC's .pal, Adobe's .act (colour table) and .hex (one RRGGBB a line).
// A palette is red, green, blue bytes, entry after entry; every form keeps
// its entries in order, duplicates included, so that writing and reading
// back gives the same bytes. Reading checks every line and byte and says
// where the first fault is; a .pal may also be Microsoft's RIFF palette,
// which is read (and never written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum palfile_kind { PALFILE_NONE, PALFILE_GPL, PALFILE_JASC, PALFILE_ACT, PALFILE_HEX };

// The kind a file name's ending gives (any case): .gpl, .pal, .act, .hex.
palfile_kind palfile_kind_of(const std::string &name);
// "GIMP", "JASC", "Adobe colour table", "hex": for messages.
const char *palfile_kind_name(palfile_kind kind);

// The most entries a file read may hold; an .act holds at most 256.
constexpr size_t kPalfileMaxEntries = 65536;
// The largest file read: its entries' lines many times over (a line costs
// its reading more than its bytes; 300 MB of blank lines took 8 GB).
constexpr size_t kPalfileMaxBytes = (size_t)16 << 20;

// The file's bytes for `entries` colours of `rgb`; `name` is the palette's
// name where the form has one (GIMP). Empty, with *why, when the form cannot
// hold them (no entries; more than 256 in an .act).
std::string palfile_write(palfile_kind kind, const uint8_t *rgb, size_t entries, const std::string &name,
                          std::string *why);
// The colours of a file of `kind`, in *rgb. False, with *why naming the
// line or byte at fault, for a file that is not of the form, holds no
// entries or is larger than kPalfileMaxBytes.
bool palfile_read(palfile_kind kind, const uint8_t *data, size_t size, std::vector<uint8_t> *rgb, std::string *why);
