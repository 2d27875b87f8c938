// Linked into every Windows program: while it runs, a console it writes to
// shows its output as UTF-8, the process code page its manifest sets, so
// that file names print as the user wrote them; the console's own code page
// comes back at exit. Output to a file or pipe is bytes either way.
//
// Standard output and error to a console are buffered here: the C runtime
// leaves them unbuffered there, and MinGW's printf writes a character at a time, so a
// report went to the console one byte per write (seconds for a page, and a
// character of several UTF-8 bytes split across writes showed garbled).
// Buffered, it goes out whole at each flush: the programs flush their
// progress as they write it, standard output is flushed before every
// diagnostic and standard error after it (support/verbose.cpp), and both at
// exit. Both streams go to a
// console in binary mode: in text mode the runtime hands the console each
// byte as a character of its own (a UTF-8 letter came out as two or three
// wrong ones), where the console itself reads UTF-8 and starts a new line
// at a line feed alone.
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace {

bool is_console(DWORD which)
{
    DWORD mode;
    const HANDLE h = GetStdHandle(which);
    return h != INVALID_HANDLE_VALUE && h && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

struct console_utf8 {
    UINT before = GetConsoleOutputCP(); // 0 without a console
    console_utf8()
    {
        if (before != 0 && before != CP_UTF8)
            SetConsoleOutputCP(CP_UTF8);
        if (is_console(STD_OUTPUT_HANDLE)) {
            std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            _setmode(_fileno(stdout), _O_BINARY);
        }
        if (is_console(STD_ERROR_HANDLE)) {
            std::setvbuf(stderr, nullptr, _IOFBF, 1 << 12);
            _setmode(_fileno(stderr), _O_BINARY);
        }
    }
    ~console_utf8()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        if (before != 0 && before != CP_UTF8)
            SetConsoleOutputCP(before);
    }
    console_utf8(const console_utf8 &) = delete;
    console_utf8 &operator=(const console_utf8 &) = delete;
} console;

} // namespace
