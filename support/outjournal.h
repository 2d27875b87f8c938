// The commit journal of an output set (see outfile.h): beside the set's
// anchor, named after it. It exists from the moment every new file of the
// set is on the disk under its temporary name until every one is in place,
// and lists them, so that a run killed (or a machine losing power) in
// between is completed by the next: "forward" while the set goes in place,
// "back" while a failed commit is being taken back.
//
// The journal names its files relative to its own directory, so that it
// always speaks of the tree it lies in: a tree moved between a kill and the
// next run is completed where it now is, and a copy's journal completes the
// copy, never the tree it was copied from. Relative names are joined to the
// journal's directory as text (a "../" undoes the step before it), as they
// were made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One output of the set: its target, its new file under the temporary
// name, and the old file's second name (empty when the target did not
// exist), each as this run names them.
struct journal_entry {
    std::string target, tmp, backup;
};

// The journal's name for the set anchored at `real_anchor`.
std::string journal_of(const std::string &real_anchor);
// The journal's text for `entries`, each name relative to the journal's
// directory.
std::string journal_text(const std::string &journal, bool forward, const std::vector<journal_entry> &entries);
// The path a name in `journal` stands for, as the run that reads it names
// the journal.
std::string journal_resolve(const std::string &journal, const std::string &name);
// Read the journal back: *forward and the entries, each name as this run
// reaches it. False with *why saying what is wrong: not a journal, or a
// journal of an earlier version whose absolute names are of another tree.
bool journal_parse(const std::string &journal, const uint8_t *p, size_t n, bool *forward,
                   std::vector<journal_entry> *entries, std::string *why);
// Whether every name of `entries` reaches, through the journal, the file
// this run names: false with errno set when one does not (a name too long
// for the system, a link that leads elsewhere), before anything changes.
bool journal_reaches(const std::string &journal, const std::vector<journal_entry> &entries);
// Write the journal whole and durably: a temporary synced, renamed over the
// journal's name, and the directory synced. False with errno set; *named
// says whether the journal's temporary was made at all (a directory the run
// may not write refuses it). A journal that got its name but not its sync
// is removed again.
bool journal_write(const std::string &journal, const std::string &real_anchor, const std::string &text, bool *named);
// Finish the commit a journal describes: forward, every new file still
// under its temporary name goes in place; back, every old file comes back
// and every new one goes. Then the old files' second names and the journal
// go. A name whose presence cannot be told stops it. False with errno set
// and *failed naming the file.
bool journal_finish(bool forward, const std::vector<journal_entry> &entries, const std::string &journal,
                    std::string *failed);
// The directories of the targets, each once.
std::vector<std::string> journal_target_dirs(const std::vector<journal_entry> &entries);
