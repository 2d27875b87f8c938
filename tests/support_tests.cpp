// Diagnostics, the fatal exit, the wrappers and the bit helpers.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "support/auxil.h"
#include "support/infile.h"
#include "support/syserr.h"
#include "support/verbose.h"
#include "testutil.h"

// Checks that the result is the index of the lowest set bit, counted from 0, with -1 when no bit
// is set. For example, 48 is 110000 in binary, so the answer is 4. Negative inputs go by their
// two's complement bits: -128 ends in 10000000 and gives 7, INT32_MIN has bit 31 alone, and -1 has
// bit 0 set.
TEST(Auxil, BitScanForward)
{
    const struct {
        int32_t in;
        int out;
    } rows[] = {{0, -1}, {1, 0}, {2, 1}, {48, 4}, {96, 5}, {128, 7}, {256, 8}, {-128, 7}, {INT32_MIN, 31}, {-1, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(bit_scan_forward(r.in), r.out) << r.in;
}

TEST(Auxil, WordsAreLittleEndian)
{
    const stream_ptr stream = temp_stream();
    FILE *f = stream.get();
    EXPECT_EQ(fputi(1, f), 1);
    EXPECT_EQ(fputi(-2, f), 1);
    // C requires a reposition or flush between writing and reading one stream, so this rewind does
    // more than return to the start.
    std::rewind(f);
    unsigned char b[8];
    ASSERT_EQ(std::fread(b, 1, 8, f), 8u);
    EXPECT_EQ(picwrite_bytes(b, b + 8), (picwrite_bytes{1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}));
    std::rewind(f);
    int32_t v = 0;
    EXPECT_EQ(fgeti(&v, f), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(fgeti(&v, f), 1);
    EXPECT_EQ(v, -2);
    // Both words, eight bytes in all, are used up by now, so the count of items read drops to 0 at
    // end of file.
    EXPECT_EQ(fgeti(&v, f), 0);
}

// Death-test patterns: GoogleTest's own simple regular expressions on
// Windows (no brackets; \d for a digit).
#ifdef _WIN32
#define NUMBER "\\d+"
#else
#define NUMBER "[0-9]+"
#endif
// The death-test pattern is searched for within stderr, so the closing $ is what makes a test fail
// if anything follows the message's newline.
#define EOL "\n$"

TEST(VerboseDeathTest, MessageShapes)
{
    EXPECT_EXIT(fatal("no newline %d", 7), ::testing::ExitedWithCode(1), "^fatal: no newline 7" EOL);
    // The comma puts both calls in one statement: eprintf leaves its line open, and fatal must
    // carry on along it, adding its prefix and the newline.
    EXPECT_EXIT((eprintf("context; "), fatal("stop")), ::testing::ExitedWithCode(1), "^context; fatal: stop" EOL);
    // TestBody is the method GoogleTest's TEST macro generates around this code, hence the
    // function name in the message.
    EXPECT_EXIT(XASSERT(1 == 2), ::testing::ExitedWithCode(1),
                "^fatal: support_tests\\.cpp: " NUMBER ": TestBody: assertion failure: 1 == 2" EOL);
    EXPECT_EXIT(XABORT(), ::testing::ExitedWithCode(1), "^fatal: support_tests\\.cpp: " NUMBER ": TestBody: abort!" EOL);
    EXPECT_EXIT(xfopen("/nonexistent/dir/file", "rb"), ::testing::ExitedWithCode(1),
                "^fatal: couldn't open `/nonexistent/dir/file': No such file or directory" EOL);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse the call
// on the same line as the defined() check.
#define UNDER_SANITIZER 1
#endif
#endif

TEST(VerboseDeathTest, AllocationFailureReportsTheWholeProduct)
{
#if defined(UNDER_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator reports failure itself";
#elif defined(_WIN32)
    GTEST_SKIP() << "Windows has no address-space limit to make allocations fail";
#elif defined(PROCGFX_TESTS_EMULATED)
    GTEST_SKIP() << "under a user-mode emulator an address-space limit does not make allocations fail";
#else
    // Runs inside the death test's child process, so the 1 GiB address-space limit never reaches
    // the process running the other tests.
    auto limited = [](auto alloc) {
        struct rlimit rl = {(rlim_t)1 << 30, (rlim_t)1 << 30};
        setrlimit(RLIMIT_AS, &rl);
        alloc();
    };
    // 3 * 0x80000000 is 6442450944, which does not fit in 32 bits; a product cut to 32 bits would
    // be reported as 2147483648.
    EXPECT_EXIT(limited([] { xcalloc(3, 0x80000000u); }), ::testing::ExitedWithCode(1),
                "^fatal: couldn't allocate 6442450944 bytes\n$");
    // 0xf0000000 is above INT32_MAX, so printing it as a signed 32-bit number would show
    // -268435456.
    EXPECT_EXIT(limited([] { xmalloc(0xf0000000u); }), ::testing::ExitedWithCode(1),
                "^fatal: couldn't allocate 4026531840 bytes of memory\n$");
#endif
}

TEST(Verbose, WrappersPassThroughOnSuccess)
{
    void *p = xcalloc(3, 100);
    // Byte 299 is the last of the 3 * 100 requested, so this also touches the far end of the
    // block.
    EXPECT_EQ(static_cast<unsigned char *>(p)[299], 0);
    std::free(p);
    std::free(xmalloc(10));
    temp_dir dir;
    FILE *f = xfopen((dir / "x").string().c_str(), "wb");
    EXPECT_EQ(xfclose(f), 0);
}

TEST(Verbose, SinkCollectsMessages)
{
    std::string got;
    // Setting a sink hands back the previous one; restoring it below keeps later messages from
    // being written to a string that has gone out of scope.
    std::string *before = verbose_set_sink(&got);
    const std::string long_name(300, 'n');
    eprintf("warning: `%s': line %d\n", "a.nfo", 3);
    eprintf("%s|", long_name.c_str()); // longer than any first try
    EXPECT_EQ(verbose_set_sink(before), &got);
    EXPECT_EQ(got, "warning: `a.nfo': line 3\n" + long_name + "|");
}

// A refused call says why where the file shows it: read-only (for a write),
// and on Windows held open by another program that shares it for reading
// only, or not at all.
TEST(SysErr, RefusalsSayWhy)
{
    temp_dir dir;
    const fs::path file = dir / "tmaps.tab";
    const std::string path = file.string();
    write_text(file, "x");
    // With the file writable, or absent on the next line, nothing on disk explains the refusal, so
    // no cause is given.
    EXPECT_EQ(sys_refusal_cause(EACCES, path, true), nullptr);
    EXPECT_EQ(sys_refusal_cause(EACCES, (dir / "absent").string(), true), nullptr);
    EXPECT_EQ(sys_file_reason(ENOSPC, path, true), std::strerror(ENOSPC));

    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(sys_file_reason(EACCES, path, true), "the file is read-only");
    EXPECT_EQ(sys_refusal_cause(EACCES, path, false), nullptr); // a read is no write
    EXPECT_EQ(sys_refusal_cause(ENOENT, path, true), nullptr);
    // Write permission has to return before the sharing checks below, which expect a cause other
    // than read-only, and in the end none.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

#ifdef _WIN32
    // FILE_SHARE_READ lets others open the file for reading but not writing; 0 shuts out both.
    for (const DWORD share : {(DWORD)FILE_SHARE_READ, (DWORD)0}) {
        SCOPED_TRACE(share);
        const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(sys_file_reason(EACCES, path, true), "held open by another program (is the game running?)");
        // Held for reading too only when it shares nothing.
        in_bytes bytes;
        in_error why;
        EXPECT_EQ(in_read(path.c_str(), &bytes, &why), share != 0);
        if (share == 0) {
            EXPECT_EQ(in_reason(why), "held open by another program (is the game running?)");
        }
        CloseHandle(h);
    }
    EXPECT_EQ(sys_refusal_cause(EACCES, path, true), nullptr);
#endif
}
