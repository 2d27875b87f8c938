// Why the system refused a call on a file, where its error number's text
// ("Permission denied") would not say: another program holds the file open
// (Windows, where a running game holds its data so that it cannot be
// replaced), or the file is read-only. Told by looking at the file right
// after the failure; every file message goes through sys_file_reason.
#pragma once

#include <string>

inline constexpr const char *sys_held_text = "held open by another program (is the game running?)";
inline constexpr const char *sys_read_only_text = "the file is read-only";

// The cause of a refused call (err EACCES or EPERM) on the file at `path`
// (UTF-8), the call meant to write or replace it when `writing`:
// sys_held_text or sys_read_only_text, or null when neither is the cause
// or err is another error.
const char *sys_refusal_cause(int err, const std::string &path, bool writing);
// The reason for a message "couldn't ... `PATH': REASON": that cause, or
// the system's text for err.
std::string sys_file_reason(int err, const std::string &path, bool writing);
