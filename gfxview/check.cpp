// `gfxview --check [TREE] [--junit FILE]`: whether TREE's outputs are what
// procgfx makes of its sources today, for a CI job. Fails on outputs that
// are missing, unreadable or left mid-commit, on sources changed since the
// build (the report's stale check, slot by slot), and on the warnings
// procgfx gives for the sources.
#include <cstdio>
#include <cstring>

#include "gfxview.h"
#include "live.h"
#include "tree/datatree.h"
#include "tree/txtr.h"

namespace fs = std::filesystem;

// Checks a tree's outputs against its sources and writes the result as JUnit XML. view_check_tree
// builds the items, and the outputs item gates the rest: when it fails, the others are marked
// skipped, as there is nothing to compare the sources with. view_check_junit turns such a list
// into a report, passing names and messages through view_xml_text. The two share one convention: a
// failure string starts with its kind and a colon, which the report uses as the failure's type.
std::vector<view_check_item> view_check_tree(const fs::path &tree)
{
    std::vector<view_check_item> items;
    // A reference into items, which an append may invalidate. The other items are therefore built
    // apart and appended only after the last use of outputs.
    view_check_item &outputs = items.emplace_back();
    outputs.name = "outputs";
    const view_output_paths at = view_tree_outputs(tree);
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link counts as present here. With ec
    // passed, an error other than absence gives another file type instead of throwing, and isn't
    // reported as missing.
    for (const fs::path *p : {&at.pal, &at.dat, &at.tab})
        if (fs::symlink_status(*p, ec).type() == fs::file_type::not_found)
            outputs.failures.push_back("missing: `" + view_shown(*p) + "' (run procgfx)");
    if (outputs.failures.empty() && view_interrupted(at.pal))
        outputs.failures.push_back("interrupted: procgfx was interrupted while putting its outputs in place (rerun procgfx)");
    view_outputs o;
    // Reading is tried only when the files are present and not mid-commit, so one cause isn't
    // reported a second time as unreadable.
    if (outputs.failures.empty()) {
        const std::string why = view_read_outputs(at, &o);
        if (!why.empty())
            outputs.failures.push_back("unreadable: " + why);
    }

    view_check_item palette, warnings;
    palette.name = "palette";
    warnings.name = "warnings";
    std::vector<view_check_item> slots(TMAP_NROF);
    for (int s = 0; s < TMAP_NROF; ++s)
        slots[s].name = "slot " + std::to_string(s) + " " + tmap_names[s];
    if (!outputs.failures.empty()) {
        palette.skipped = warnings.skipped = true;
        for (view_check_item &i : slots)
            i.skipped = true;
    } else {
        // The sources are compared with o, so this needs the successful read above.
        const view_sources src = view_read_sources(tree, o);
        if (!src.palette_stale.empty())
            palette.failures.push_back("stale: palette: " + src.palette_stale);
        for (int s = 0; s < TMAP_NROF; ++s)
            if (!src.slots[s].stale.empty())
                slots[s].failures.push_back("stale: slot " + std::to_string(s) + " (" + tmap_names[s] +
                                            "): " + src.slots[s].stale);
        for (const std::string &w : src.warnings)
            warnings.failures.push_back("warning: " + w);
    }
    // The order is fixed and skipped items are kept, so a report has TMAP_NROF + 3 cases whatever
    // went wrong.
    items.push_back(palette);
    items.insert(items.end(), slots.begin(), slots.end());
    items.push_back(warnings);
    return items;
}

// Makes any byte string fit for XML text or a quoted attribute: markup characters become entities,
// and what XML can't hold becomes U+FFFD.
std::string view_xml_text(const std::string &s)
{
    std::string out;
    const auto *b = (const unsigned char *)s.data();
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 forbids these control characters even as numeric references, so they are
                // replaced, not escaped.
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += "\xef\xbf\xbd";
                else
                    out += (char)c;
            }
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, its code point
        // in the ranges XML allows (no overlong forms, no surrogates).
        const int len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        // The length test keeps the loop below from reading past the end. Bytes from 0xf5 up were
        // given length 3 above and are refused here.
        bool ok = len > 0 && i + len <= n && c < 0xf5;
        // The lead byte's payload bits, then six from each following byte: C3 A9 gives 3, then 3
        // << 6 | 0x29 = 0xE9.
        uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        for (int k = 1; ok && k < len; ++k) {
            ok = (b[i + k] & 0xc0) == 0x80;
            cp = cp << 6 | (b[i + k] & 0x3f);
        }
        ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
             !(cp >= 0xd800 && cp <= 0xdfff) && cp != 0xfffe && cp != 0xffff;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            // Only one byte is passed over, so valid text after a broken sequence survives: E2 28
            // gives U+FFFD and then "(".
            ++i;
        }
    }
    return out;
}

std::string view_check_junit(const std::string &suite, const std::vector<view_check_item> &items)
{
    int failures = 0, skipped = 0;
    for (const view_check_item &i : items) {
        // Counts items, not messages: a case with three missing files is one failure.
        failures += !i.failures.empty();
        skipped += i.skipped;
    }
    const std::string counts = " tests=\"" + std::to_string(items.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\"";
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"gfxview --check\"" + counts + ">\n";
    x += "  <testsuite name=\"" + view_xml_text(suite) + "\"" + counts + ">\n";
    for (const view_check_item &i : items) {
        x += "    <testcase classname=\"gfxview.check\" name=\"" + view_xml_text(i.name) + "\"";
        if (i.failures.empty() && !i.skipped) {
            x += "/>\n";
            continue;
        }
        x += ">\n";
        if (i.skipped) {
            x += "      <skipped message=\"the outputs could not be read\"/>\n";
        } else {
            std::string all;
            for (const std::string &f : i.failures)
                all += f + "\n";
            // The attribute holds the first message and the body all of them. The type is the text
            // before the first colon, "stale" for "stale: palette: ..."; without a colon it is the
            // whole message.
            x += "      <failure message=\"" + view_xml_text(i.failures.front()) + "\" type=\"" +
                 view_xml_text(i.failures.front().substr(0, i.failures.front().find(':'))) + "\">" +
                 view_xml_text(all) + "</failure>\n";
        }
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}
