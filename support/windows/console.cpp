// Linked into every Windows program: while it runs, a console it writes to
// shows its output as UTF-8, the process code page its manifest sets, so
// that file names print as the user wrote them; the console's own code page
// comes back at exit. Output to a file or pipe is bytes either way.
#include <windows.h>

namespace {

struct console_utf8 {
    UINT before = GetConsoleOutputCP(); // 0 without a console
    console_utf8()
    {
        if (before != 0 && before != CP_UTF8)
            SetConsoleOutputCP(CP_UTF8);
    }
    ~console_utf8()
    {
        if (before != 0 && before != CP_UTF8)
            SetConsoleOutputCP(before);
    }
    console_utf8(const console_utf8 &) = delete;
    console_utf8 &operator=(const console_utf8 &) = delete;
} console;

} // namespace
