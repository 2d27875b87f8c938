// index.html: the page (page.html, built into the program) with the
// report's JSON text in place of its marker.
#include <cstring>
#include <string_view>

#include "gfxview.h"

extern const unsigned char view_page_template[];
extern const size_t view_page_template_size;

std::string view_page_html(const std::string &report_json)
{
    // The JSON escapes <, > and &, so it cannot end the script element it
    // stands in.
    constexpr std::string_view marker = "@REPORT@";
    const std::string_view page(reinterpret_cast<const char *>(view_page_template), view_page_template_size);
    const size_t at = page.find(marker);
    std::string out;
    out.reserve(page.size() + report_json.size());
    out.append(page.substr(0, at));
    out.append(report_json);
    out.append(page.substr(at + marker.size()));
    return out;
}
