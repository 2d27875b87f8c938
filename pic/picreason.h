// Why a call failed (picreason.cpp): the reason and format a failed load
// records for pic_last_reason and pic_last_format, and the names of formats
// the library recognises but does not read. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pic.h"

// The compiler's check of printf formats, here so that the library needs no
// header from outside its folder. MinGW's C++ runtime formats as C99 does
// (%zu included): the check is told so.
#ifdef __MINGW_PRINTF_FORMAT
#define PIC_PRINTF_CHECK(format_arg, first_arg) __attribute__((format(__MINGW_PRINTF_FORMAT, format_arg, first_arg)))
#else
#define PIC_PRINTF_CHECK(format_arg, first_arg) __attribute__((format(printf, format_arg, first_arg)))
#endif

// Every public call that can fail starts with pic_reason_clear(); each
// failure records its reason with pic_fail, which returns false so that
// boolean helpers can `return pic_fail(...)`.
void pic_reason_clear();
bool pic_fail(int code, const char *fmt, ...) PIC_PRINTF_CHECK(2, 3);
// The kind of data a load met, for pic_last_format (a string literal).
void pic_set_format(const char *name);
// The name of a format the library recognises by its signature and does not
// read (JPEG, GIF, BMP, WebP, TIFF, ..., and IFF of other form types), or null.
const char *pic_foreign_format(const uint8_t *b, size_t n);
// Record why data that no reader takes was refused, from its first n bytes:
// "empty file", or "not a format this library reads", naming the format
// when its signature is known.
void pic_fail_unreadable(const uint8_t *b, size_t n);
// A four-character code as text: the characters when all are printable,
// else their hex value.
struct pic_fourcc {
    char s[12];
};
pic_fourcc pic_fourcc_text(const uint8_t *p);
