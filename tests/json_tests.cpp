// The JSON writer: layout, escapes that keep a script element closed, bytes
// that are not UTF-8, and numbers that read back exactly.
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>

#include "gfxview/json.h"

// Builds documents through json_writer calls, or quotes strings through json_quote, and compares
// the text with literals, while finite doubles are parsed back with strtod. Each call appends to
// the writer's text, so the order of calls is the order of the output and every begin needs its
// matching end.
TEST(Json, Layout)
{
    json_writer w;
    json_begin_object(w);
    json_key(w, "n");
    json_int(w, -3);
    json_key(w, "list");
    // The true argument keeps a container on one line; without it each item gets its own line, two
    // spaces deeper per level. An empty array stays [] either way.
    json_begin_array(w, true);
    json_int(w, 1);
    json_bool(w, false);
    json_null(w);
    json_end_array(w);
    json_key(w, "rows");
    json_begin_array(w);
    json_begin_object(w, true);
    json_key(w, "a");
    json_string(w, "x");
    json_end_object(w);
    json_begin_array(w);
    json_end_array(w);
    json_end_array(w);
    json_end_object(w);
    EXPECT_EQ(w.text, "{\n  \"n\": -3,\n  \"list\": [1, false, null],\n  \"rows\": [\n    {\"a\": \"x\"},\n    []\n  ]\n}");
}

TEST(Json, Strings)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"plain.12.lbm", "\"plain.12.lbm\""},
        {"q\"b\\s", "\"q\\\"b\\\\s\""},
        {"</script><!--&", "\"\\u003c/script\\u003e\\u003c!--\\u0026\""},
        {"\n\t\x01\x7f", "\"\\n\\t\\u0001\\u007f\""},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xa8", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xa8\""},
        // Latin-1, a cut sequence, an overlong slash, a surrogate: each bad byte one U+FFFD.
        {"\xe9t\xc3", "\"\xef\xbf\xbdt\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json_quote(c.in), c.out) << c.in;
    // The explicit length 3 keeps the zero byte inside the view; a plain C string would end after
    // a.
    EXPECT_EQ(json_quote(std::string_view("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(Json, Numbers)
{
    for (double v : {0.0, 1.0, -2.5, 3.4641016151377544, 1e-300, 123456789.125, 2.0 / 3}) {
        json_writer w;
        json_number(w, v);
        EXPECT_EQ(std::strtod(w.text.c_str(), nullptr), v) << w.text;
    }
    json_writer w;
    json_number(w, 17);
    EXPECT_EQ(w.text, "17");
    // JSON has no token for NaN or infinity, so both become null.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        json_writer n;
        json_number(n, bad);
        EXPECT_EQ(n.text, "null");
    }
}
