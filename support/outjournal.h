// The commit journal of an output set (see outfile.h): beside the set's
// anchor, named after it. It exists from the moment every new file of the
// set is on the disk under its temporary name until every one is in place,
// and lists them, so that a run killed (or a machine losing power) in
// between is completed by the next: "forward" while the set goes in place,
// "back" while a failed commit is being taken back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct journal_entry {
    std::string target, tmp, backup; // absolute; backup empty when the target did not exist
};

// The journal's name for the set anchored at `real_anchor`.
std::string journal_of(const std::string &real_anchor);
// The path made absolute, for a journal's entry.
std::string journal_absolute(const std::string &path);
// The journal's text, and back.
std::string journal_text(bool forward, const std::vector<journal_entry> &entries);
bool journal_parse(const uint8_t *p, size_t n, bool *forward, std::vector<journal_entry> *entries);
// Write the journal whole and durably: a temporary synced, renamed over the
// journal's name, and the directory synced. False with errno set.
bool journal_write(const std::string &journal, const std::string &real_anchor, const std::string &text);
// Finish the commit a journal describes: forward, every new file still
// under its temporary name goes in place; back, every old file comes back
// and every new one goes. Then the old files' second names and the journal
// go. False with errno set and *failed naming the file.
bool journal_finish(bool forward, const std::vector<journal_entry> &entries, const std::string &journal,
                    std::string *failed);
// The directories of the targets, each once.
std::vector<std::string> journal_target_dirs(const std::vector<journal_entry> &entries);
