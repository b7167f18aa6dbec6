// libFuzzer target: what the server makes of 512 received bytes, and how both
// programs show them in a log line. Each check states a property in its own
// terms rather than the code's: log text is printable UTF-8 without line
// breaks and gives the bytes back, a reply goes only to a child of the
// working directory, the reply is the address filed under the exact name.
#include "directory.h"
#include "log_text.h"
#include "record.h"
#include "request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#if ROSTER_FUZZ_ICU
#include <unicode/uchar.h>
#endif

static void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

// Decodes one UTF-8 character at `s`, by its bit patterns, into `cp`; 0 if
// the bytes are not the shortest form of a Unicode scalar value.
static size_t decode(std::string_view s, unsigned &cp)
{
    unsigned c = static_cast<unsigned char>(s[0]);
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    if (length == 0 || s.size() < length)
        return 0;
    cp = length == 1 ? c : c & (0x7f >> length);
    for (size_t i = 1; i < length; i++) {
        unsigned next = static_cast<unsigned char>(s[i]);
        if ((next >> 6) != 0x2)
            return 0;
        cp = cp << 6 | (next & 0x3f);
    }
    constexpr unsigned shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return length;
}

static void put_utf8(std::string &out, unsigned cp)
{
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Whether a code point must not appear raw in log text: a control, a
// format character, a line or paragraph separator, or a code point that a
// viewer may show as nothing (default-ignorable). ICU's data says so where
// the build has it; without ICU the programs' own table stands in, so that
// the corpus still replays, once checked on a few well-known code points.
static bool is_invisible(unsigned cp)
{
#if ROSTER_FUZZ_ICU
    auto c = static_cast<UChar32>(cp);
    int8_t type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
           type == U_PARAGRAPH_SEPARATOR ||
           u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
#else
    static bool table_checked = false;
    constexpr unsigned known[] = {0x85,   0x9b,   0xad,   0x061c, 0x200b,  0x200d,  0x2028, 0x202e,
                                  0x2066, 0xfeff, 0xfff9, 0x3164, 0xe0001, 0xe007f, 0x1d173};
    for (unsigned k : known)
        require(table_checked || is_unsafe_code_point(k),
                "the table holds the well-known invisible code points");
    table_checked = true;
    return is_unsafe_code_point(cp);
#endif
}

// The bytes that log text stands for; sets `ok` false on an unknown escape.
static std::string unescape(std::string_view text, bool &ok)
{
    std::string out;
    ok = true;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        char kind = i + 1 < text.size() ? text[++i] : '?';
        auto hex = [&](size_t digits) {
            if (i + digits >= text.size())
                return ok = false, 0ul;
            std::string part(text.substr(i + 1, digits));
            i += digits;
            ok = ok && part.find_first_not_of("0123456789abcdef") == std::string::npos;
            return strtoul(part.c_str(), nullptr, 16);
        };
        switch (kind) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'x': out += static_cast<char>(hex(2)); break;
        case 'u': put_utf8(out, static_cast<unsigned>(hex(4))); break;
        case 'U': put_utf8(out, static_cast<unsigned>(hex(8))); break;
        default: ok = false;
        }
    }
    return out;
}

static void check_logged(const char (&field)[field_size], quote_rule quotes)
{
    char text[escaped_size(field_size)];
    memset(text, 0x01, sizeof text);
    escape_field(field, text, quotes);
    size_t length = strnlen(text, sizeof text);
    require(length < sizeof text, "log text ends within its buffer");
    std::string_view logged(text, length);
    for (size_t i = 0; i < logged.size();) {
        unsigned cp = 0;
        size_t n = decode(logged.substr(i), cp);
        require(n > 0, "log text is valid UTF-8");
        require(cp >= 0x20 && cp != 0x7f, "log text has no control character");
        require(!is_invisible(cp),
                "log text has no control, format character, line or paragraph separator, or "
                "default-ignorable code point");
        require(quotes == keep_quotes || cp != '\'', "a field with quotes escaped shows none");
        i += n;
    }
    bool ok;
    std::string original = unescape(logged, ok);
    require(ok, "log text holds only known escapes");
    require(original == std::string_view(field, strnlen(field, field_size)),
            "log text gives the field's bytes back");
}

static void check_target(const char (&client_fifo)[field_size])
{
    reply_target_t target = check_reply_name(client_fifo);
    if (target.refusal != nullptr) {
        require(target.client_pid == 0, "a refused name carries no pid");
        return;
    }
    require(memchr(client_fifo, '\0', field_size) != nullptr, "an allowed name is terminated");
    std::string name = client_fifo;
    namespace fs = std::filesystem;
    fs::path reached = (fs::path("/work") / name).lexically_normal();
    require(reached.parent_path() == "/work" && reached.filename() == name,
            "an allowed name is a file in the working directory");
    if (target.client_pid != 0) {
        require(target.client_pid > 0, "a pid is positive");
        require(std::to_string(target.client_pid) + ".fifo" == name,
                "the pid is the one the name carries");
    }
}

static void check_reply(const char (&query_name)[field_size])
{
    const char *email = choose_reply(query_name);
    require(email != nullptr, "a reply is chosen");
    bool terminated = memchr(query_name, '\0', field_size) != nullptr;
    int filed_at = -1;
    for (int i = 0; terminated && data[i][0] != nullptr; i++)
        if (strcmp(data[i][0], query_name) == 0)
            filed_at = i;
    if (filed_at == -1)
        require(strcmp(email, "NOT FOUND") == 0, "a name not filed gets NOT FOUND");
    else
        require(email == data[filed_at][1], "a filed name gets the address filed last under it");
}

static void check_identity(const request_t &request)
{
    reply_identity_t id;
    if (get_identity(request, id)) {
        require(strnlen(request.client_fifo, field_size) < identity_offset,
                "an identity is read only after the end of the name");
        require(memcmp(request.client_fifo + identity_offset, identity_marker, sizeof id.marker) ==
                    0,
                "an identity is read only behind its marker");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    request_t request;
    memset(&request, 0, sizeof request);
    memcpy(&request, bytes, size < sizeof request ? size : sizeof request);
    check_logged(request.client_fifo, escape_quotes);
    check_logged(request.query_name, keep_quotes);
    check_logged(request.query_name, escape_quotes);
    check_target(request.client_fifo);
    check_reply(request.query_name);
    check_identity(request);
    return 0;
}
