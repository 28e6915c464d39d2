/*
 * Reads JSON text in one forward pass into a tree of nodes, which typed readers then check field
 * by field. The cursor holds the position and the nesting depth and does all grammar work; the
 * tree builder drives it, starting each value only after white space has been skipped. Containers
 * follow one protocol: enter, read one value for each true result, then ask for the next until the
 * answer is false. Errors are returned as values, mostly with a byte offset, which `locate` turns
 * into a line and column given the same text. A tree can also come from an nlohmann value, and the
 * same typed readers work on it.
 */
#include <kit-text/text.hpp>
#include "vobi-core/records/json_record.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vobi-core/records/json_write.hpp"

namespace vobi::json {

// Integers beyond 2^53 may be rounded here. Kinds other than numbers give 0.0, which looks like a
// real zero, so `read_f64` tests the kind first.
double Node::as_f64() const {
    switch (kind) {
        case Kind::unsigned_int:
            return static_cast<double>(u);
        case Kind::signed_int:
            return static_cast<double>(i);
        case Kind::floating:
            return f;
        default:
            return 0.0;
    }
}

// --- Cursor ------------------------------------------------------------------

Cursor::Cursor(std::string_view text, std::size_t offset, std::size_t depth) : s_(text), pos_(offset), depth_(depth) {}

// The error takes the current position, so code that wants to point elsewhere has to move `pos_`
// before it calls this.
std::unexpected<ReadError> Cursor::fail(std::string message) const {
    return std::unexpected(ReadError{std::move(message), pos_});
}

namespace {

// The product copies `b` into all eight bytes: 0x20 gives 0x2020202020202020.
constexpr std::uint64_t each_byte(unsigned char b) { return 0x0101010101010101ull * b; }

// Copied with memcpy because `p` can have any alignment. The caller must make sure that eight
// bytes can be read from it.
std::uint64_t eight_bytes(const char* p) {
    std::uint64_t x = 0;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// The high bit of every byte of `x` that is below `b` (at most 0x80). Only
// the first flagged byte is sure: a borrow may flag the bytes after it.
constexpr std::uint64_t bytes_below(std::uint64_t x, unsigned char b) {
    // The subtraction sets the high bit of a byte smaller than `b`, and `~x` drops bytes that had
    // it set already. With `b` 0x20, the byte 0x1f becomes 0xff and is flagged, 0x41 becomes 0x21
    // and is not, and 0xc3 is removed by `~x`.
    return (x - each_byte(b)) & ~x & each_byte(0x80);
}

// Index, in memory order, of the first byte of `x` that is not zero.
std::size_t first_nonzero_byte(std::uint64_t x) {
    // On little endian the first byte in memory is the lowest one, so trailing zeros are counted.
    // A flag in the third byte is bit 23, and 23 / 8 gives index 2. Zero input would give 8, which
    // is no index, so both callers rule it out first.
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(x)) / 8;
    else
        return static_cast<std::size_t>(std::countl_zero(x)) / 8;
}

// The end of the run of plain string bytes at `from`: the first quote,
// backslash, control character or byte of a multi-byte character. Long
// transcripts are mostly such runs, so they are scanned eight bytes at a time.
std::size_t plain_run_end(std::string_view s, std::size_t from) {
    std::size_t k = from;
    for (; k + 8 <= s.size(); k += 8) {
        const std::uint64_t x = eight_bytes(s.data() + k);
        // XOR turns a matching byte into zero, the one value below 1, so the first two terms find
        // quotes and backslashes. The last two find control characters and bytes of 0x80 or more.
        const std::uint64_t stop = bytes_below(x ^ each_byte('"'), 1) | bytes_below(x ^ each_byte('\\'), 1) |
                                   bytes_below(x, 0x20) | (x & each_byte(0x80));
        if (stop != 0) return k + first_nonzero_byte(stop);
    }
    // Fewer than eight bytes are left, so they are tested singly with the same four stops. If none
    // is found the result is the size of the text, which `string` reports as an early end.
    for (; k < s.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    return k;
}

}  // namespace

// Called between every two tokens: kept small enough to inline.
inline void Cursor::skip_ws() {
    // Works on a local copy of the position and stores it once at the end.
    std::size_t k = pos_;
    const std::size_t n = s_.size();
    while (k < n) {
        const char c = s_[k];
        if (c == ' ' && k + 8 <= n) {
            // The indentation of the written layout: up to eight spaces at once.
            const std::uint64_t other = eight_bytes(s_.data() + k) ^ each_byte(' ');
            // Spaces become zero bytes under the XOR, so the index of the first other byte is the
            // number of spaces to pass. It is at least 1 here because `c` is a space, so the loop
            // moves forward each time.
            k += other == 0 ? 8 : first_nonzero_byte(other);
            continue;
        }
        // These four are the whole white space of JSON. Spaces within the last seven bytes of the
        // text also come through here, since eight bytes can't be loaded there.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++k;
    }
    pos_ = k;
}

// The position moves only on a match, so a failure points at the start of the word. What follows
// is not looked at: "nullx" matches "null" and leaves the `x` for the next step to refuse.
bool Cursor::literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

// Judges by the first byte alone and does not move or skip white space. Each number is reported as
// `floating` at this stage; `number` settles whether it is really an integer.
Read<Kind> Cursor::peek() const {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    const char c = s_[pos_];
    switch (c) {
        case 'n':
            return Kind::null;
        case 't':
        case 'f':
            return Kind::boolean;
        case '"':
            return Kind::string;
        case '[':
            return Kind::array;
        case '{':
            return Kind::object;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return Kind::floating;
            return fail("expected value");
    }
}

// Checks a value in full but stores nothing, by passing null to the same readers that build.
// Nested values recurse, and the depth test on entering a container bounds that recursion. On
// success the position is just past the value.
Status Cursor::skip() {
    auto kind = peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
        case Kind::null:
            if (!literal("null")) return fail("expected value");
            return {};
        case Kind::boolean:
            if (!literal(s_[pos_] == 't' ? "true" : "false")) return fail("expected value");
            return {};
        case Kind::string:
            return string(nullptr);
        case Kind::array: {
            auto more = enter_array();
            // `more` holds either an error or a flag. The loop stops for both an error and a
            // false, so they are told apart after it.
            while (more && *more) {
                if (auto st = skip(); !st) return st;
                more = next_element();
            }
            if (!more) return std::unexpected(std::move(more.error()));
            return {};
        }
        case Kind::object: {
            auto more = enter_object();
            while (more && *more) {
                if (auto st = member_key(nullptr); !st) return st;
                if (auto st = skip(); !st) return st;
                more = next_member();
            }
            if (!more) return std::unexpected(std::move(more.error()));
            return {};
        }
        default:
            return number(nullptr);
    }
}

// The position must be on the opening bracket, which callers know from `peek`. True leaves it on
// the first element; false means an empty array that is already closed, so `next_element` must not
// be called then.
Read<bool> Cursor::enter_array() {
    // Tested before anything changes, so the depth stays at most `max_depth` and the error points
    // at the bracket.
    if (depth_ + 1 > max_depth) return fail("recursion limit exceeded");
    ++depth_;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    return true;
}

// White space after the comma is skipped too, because the caller goes straight on to `peek`, which
// doesn't skip any.
Read<bool> Cursor::next_element() {
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing a list");
    if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // Caught here to give a clear message; otherwise the value reader would meet the bracket
        // and say only that it expected a value.
        if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma");
        return true;
    }
    if (s_[pos_] == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    return fail("expected `,` or `]`");
}

// Same contract as `enter_array`. On true the next byte should be the quote of a key, but that is
// left for `member_key` to test.
Read<bool> Cursor::enter_object() {
    if (depth_ + 1 > max_depth) return fail("recursion limit exceeded");
    ++depth_;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    return true;
}

Status Cursor::key(std::string& out) { return member_key(&out); }

// Reads the key and the colon and stops on the first byte of the value. A null `out` checks the
// key without keeping it. Repeated keys are not noticed at this level.
Status Cursor::member_key(std::string* out) {
    // `enter_object` and `next_member` have skipped the white space before.
    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
    if (s_[pos_] != '"') return fail("key must be a string");
    if (auto st = string(out); !st) return st;
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
    if (s_[pos_] != ':') return fail("expected `:`");
    ++pos_;
    skip_ws();
    return {};
}

Read<bool> Cursor::next_member() {
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
    if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma");
        return true;
    }
    if (s_[pos_] == '}') {
        ++pos_;
        // Has to match the increment in `enter_object`: besides the limit, `NodeBuilder::object`
        // uses the depth to recognise top-level members after nested containers have closed.
        --depth_;
        return false;
    }
    return fail("expected `,` or `}`");
}

// Walks the JSON grammar by hand first and converts afterwards, since `from_chars` alone would
// accept forms such as "007" that JSON forbids. Whole numbers become a 64-bit integer when they
// fit; the rest become a double. The position must be on a minus sign or a digit.
Status Cursor::number(Node* node) {
    const std::size_t begin = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[pos_] == '0') {
        ++pos_;
        // A zero may stand alone or before a fraction or exponent, but not before another digit:
        // "0.5" passes, "05" does not.
        if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
        return fail("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
        is_float = true;
        ++pos_;
        // A point needs at least one digit after it, so "1." is refused.
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    bool has_exponent = false;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        is_float = true;
        has_exponent = true;
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    // Unbuilt and without an exponent, a number this short lies in the range
    // of a float (neither overflow nor underflow), so it needs no conversion.
    if (node == nullptr && !has_exponent && pos_ - begin <= 300) return {};
    // A skipped number that gets this far is converted into a throwaway node, so "1e999" is
    // refused whether or not its value is wanted.
    Node scratch;
    if (node == nullptr) node = &scratch;
    const char* first = s_.data() + begin;
    const char* last = s_.data() + pos_;
    if (!is_float) {
        if (!negative) {
            // 18446744073709551615 is the largest that fits. One more makes the conversion fail,
            // and the text is read as a double below, with some loss of precision.
            std::uint64_t u = 0;
            auto r = std::from_chars(first, last, u);
            if (r.ec == std::errc{} && r.ptr == last) {
                node->kind = Kind::unsigned_int;
                node->u = u;
                return {};
            }
        } else if (pos_ - begin == 2 && first[1] == '0') {
            // "-0" is the float negative zero, as a JSON value holds it.
            node->kind = Kind::floating;
            // Read as an integer it would become plain 0 and lose its sign.
            node->f = -0.0;
            return {};
        } else {
            // Reaches down to -9223372036854775808; smaller values fall through to the double
            // conversion.
            std::int64_t i = 0;
            auto r = std::from_chars(first, last, i);
            if (r.ec == std::errc{} && r.ptr == last) {
                node->kind = Kind::signed_int;
                node->i = i;
                return {};
            }
        }
    }
    // `from_chars` ignores the locale, so the decimal point is always a point.
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ptr != last) return fail("invalid number");
    if (r.ec == std::errc::result_out_of_range) {
        // The conversion gives the same code for too large and too small, so the rough magnitude
        // decides. "1e999" gives 1 + 999 = 1000 and is refused; "1e-999" gives 1 - 999 = -998 and
        // becomes zero.
        if (decimal_magnitude(std::string_view(first, pos_ - begin)) > 0) {
            // Moves back so that the error points at the start of the number and not past its end.
            pos_ = begin;
            return fail("number out of range");
        }
        d = negative ? -0.0 : 0.0;  // too small for a float: reads as zero
    } else if (r.ec != std::errc{} || std::isinf(d)) {
        pos_ = begin;
        return fail("number out of range");
    }
    node->kind = Kind::floating;
    node->f = d;
    return {};
}

// Roughly the power of ten of a number text: above 0 for values of 1 or more.
long Cursor::decimal_magnitude(std::string_view t) {
    std::size_t k = 0;
    if (k < t.size() && t[k] == '-') ++k;
    long int_digits = 0;
    bool nonzero = false;
    for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
        if (t[k] != '0') nonzero = true;
        // Counts from the first digit that is not zero, so the count stays 0 for a text such as
        // "0.5" and the fraction decides instead.
        if (nonzero) ++int_digits;
    }
    long frac_zeros = 0;
    if (k < t.size() && t[k] == '.') {
        ++k;
        bool seen = false;
        for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
            if (t[k] != '0') seen = true;
            // Only zeros directly after the point matter, up to the first other digit.
            if (!seen) ++frac_zeros;
        }
    }
    long exp = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
        ++k;
        bool neg = false;
        if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
        for (; k < t.size(); ++k) {
            // Growth stops once the value reaches 100000, so it can't pass 999999 and a very long
            // exponent can't overflow. `number` has already checked that only digits follow the
            // sign.
            if (exp < 100000) exp = exp * 10 + (t[k] - '0');
        }
        if (neg) exp = -exp;
    }
    // "250e3" has three digits and gives 6; "0.004" has two zeros after the point and gives -2.
    return int_digits > 0 ? int_digits + exp : exp - frac_zeros;
}

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate half, which the checks in `string`
// ensure. For example 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

Read<std::uint32_t> Cursor::hex4() {
    if (pos_ + 4 > s_.size()) {
        pos_ = s_.size();
        return fail("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex(s_[pos_]);
        if (h < 0) return fail("invalid escape");
        // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, 233.
        v = v * 16 + static_cast<std::uint32_t>(h);
        ++pos_;
    }
    return v;
}

// Starts on the opening quote and ends just past the closing one. A null `out` checks the text
// without keeping it. Decoded text is appended, so after a failure `out` may hold the part read so
// far.
Status Cursor::string(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
        // Step over a run of plain bytes at once.
        const std::size_t run = plain_run_end(s_, pos_);
        if (out) out->append(s_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= s_.size()) return fail("EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        // JSON allows these characters in a string only in escaped form.
        if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            // A length of 0 means that no valid sequence starts here. Otherwise the whole
            // character is copied unchanged, and the loop goes back to looking for plain runs.
            const std::size_t n = kit::text::valid_sequence_length(s_, pos_);
            if (n == 0) return fail("invalid unicode code point");
            if (out) out->append(s_.data() + pos_, n);
            pos_ += n;
            continue;
        }
        // Escape.
        ++pos_;
        if (pos_ >= s_.size()) return fail("EOF while parsing a string");
        const char e = s_[pos_++];
        char plain = 0;
        switch (e) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                auto first = hex4();
                if (!first) return std::unexpected(std::move(first.error()));
                std::uint32_t cp = *first;
                // A value in this range is the second half of a pair and can't come first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                        return fail("unexpected end of hex escape");
                    pos_ += 2;
                    auto second = hex4();
                    if (!second) return std::unexpected(std::move(second.error()));
                    if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    // Each half carries ten bits. For D83D DE00 that is 0x3D << 10 = 0xF400 and
                    // 0x200, which with 0x10000 give 0x1F600. The largest pair gives 0x10FFFF.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                if (out) put_utf8(*out, cp);
                // Must not fall out of the switch, or the unset `plain` would be appended as a
                // zero byte.
                continue;
            }
            default:
                // Back onto the unknown letter, so that the offset names it.
                --pos_;
                return fail("invalid escape");
        }
        if (out) out->push_back(plain);
    }
}

// --- Building the tree -----------------------------------------------------------

// Builds the `Node` tree by walking a `Cursor`, so both accept the same texts
// with the same errors. A top-level member named `skim_key` (when set) is
// handed to `skim` instead of being built and is kept with a null value.
struct NodeBuilder {
    Cursor c;
    // Has an effect only while `skim` is set.
    std::string_view skim_key;
    // Borrowed, not owned: the function must stay alive until `document` returns.
    const Skimmer* skim = nullptr;

    // Accepts exactly one value with optional white space around it. Anything after that is an
    // error, even a second valid value.
    Read<Node> document() {
        c.skip_ws();
        auto node = value();
        if (!node) return node;
        c.skip_ws();
        if (c.pos_ != c.s_.size()) return c.fail("trailing characters");
        return node;
    }

    Read<Node> value() {
        auto kind = c.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        Node node;
        // Taken before reading moves the cursor, so later type errors point at the first byte of
        // the value.
        node.offset = c.pos_;
        switch (*kind) {
            case Kind::null:
                if (!c.literal("null")) return c.fail("expected value");
                return node;
            case Kind::boolean:
                node.kind = Kind::boolean;
                // Decided by the first letter alone; the next line checks the rest, so "txue" is
                // still refused.
                node.boolean = c.s_[c.pos_] == 't';
                if (!c.literal(node.boolean ? "true" : "false")) return c.fail("expected value");
                return node;
            case Kind::string: {
                node.kind = Kind::string;
                auto st = c.string(&node.text);
                if (!st) return std::unexpected(std::move(st.error()));
                return node;
            }
            case Kind::array:
                // The node is passed on because it already carries the offset of the bracket.
                return array(std::move(node));
            case Kind::object:
                return object(std::move(node));
            default: {
                auto st = c.number(&node);
                if (!st) return std::unexpected(std::move(st.error()));
                return node;
            }
        }
    }

    Read<Node> array(Node node) {
        auto more = c.enter_array();
        node.kind = Kind::array;
        while (more && *more) {
            auto item = value();
            if (!item) return item;
            node.items.push_back(std::move(*item));
            more = c.next_element();
        }
        if (!more) return std::unexpected(std::move(more.error()));
        return node;
    }

    // Members stay in text order and repeated keys are all kept, since what a repeat means is left
    // to the users of the tree.
    Read<Node> object(Node node) {
        auto more = c.enter_object();
        node.kind = Kind::object;
        while (more && *more) {
            Member member;
            if (auto st = c.key(member.key); !st) return std::unexpected(std::move(st.error()));
            // Entering the outermost object raised the depth to 1. Objects nested deeper, also
            // those inside a top-level array, have a higher depth and are built as usual even if
            // they use the same key.
            if (skim && c.depth_ == 1 && member.key == skim_key) {
                member.value.offset = c.pos_;
                // The skimmer must consume exactly one value, because `next_member` then expects a
                // comma or the closing brace.
                if (auto st = (*skim)(c); !st) return std::unexpected(std::move(st.error()));
            } else {
                auto v = value();
                if (!v) return v;
                member.value = std::move(*v);
            }
            node.members.push_back(std::move(member));
            more = c.next_member();
        }
        if (!more) return std::unexpected(std::move(more.error()));
        return node;
    }
};

namespace {

// Builds the same kinds of node as the text reader, but no text stands behind them. Its errors
// therefore carry no offset, and `locate` returns them unchanged. A discarded value becomes null.
Read<Node> from_value(const nlohmann::json& v, std::size_t depth) {
    Node node;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            break;
        case nlohmann::json::value_t::boolean:
            node.kind = Kind::boolean;
            node.boolean = v.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            node.kind = Kind::unsigned_int;
            node.u = v.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            // The library can hold a non-negative number as signed. Storing it as unsigned matches
            // the text reader, so `signed_int` means a negative number in both kinds of tree.
            if (i >= 0) {
                node.kind = Kind::unsigned_int;
                node.u = static_cast<std::uint64_t>(i);
            } else {
                node.kind = Kind::signed_int;
                node.i = i;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            node.kind = Kind::floating;
            node.f = v.get<double>();
            break;
        case nlohmann::json::value_t::string:
            node.kind = Kind::string;
            node.text = v.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::binary:
            return std::unexpected(ReadError{"binary values are not JSON", {}});
        case nlohmann::json::value_t::array:
            // The same nesting limit as in the cursor, which also bounds this recursion.
            if (depth + 1 > max_depth) return std::unexpected(ReadError{"recursion limit exceeded", {}});
            node.kind = Kind::array;
            node.items.reserve(v.size());
            for (const auto& item : v) {
                auto n = from_value(item, depth + 1);
                if (!n) return n;
                node.items.push_back(std::move(*n));
            }
            break;
        case nlohmann::json::value_t::object:
            if (depth + 1 > max_depth) return std::unexpected(ReadError{"recursion limit exceeded", {}});
            node.kind = Kind::object;
            node.members.reserve(v.size());
            // The library's default object keeps keys sorted and unique, so the members come in
            // that order and without repeats.
            for (const auto& [key, item] : v.items()) {
                auto n = from_value(item, depth + 1);
                if (!n) return n;
                node.members.push_back(Member{key, std::move(*n)});
            }
            break;
    }
    return node;
}

// Describes a value for error messages. Scalars are shown with their content, containers only by
// kind, so a large array doesn't fill the message.
std::string found_text(const Node& n) {
    switch (n.kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return fmt::format("boolean `{}`", n.boolean);
        case Kind::unsigned_int:
            return fmt::format("integer `{}`", n.u);
        case Kind::signed_int:
            return fmt::format("integer `{}`", n.i);
        case Kind::floating:
            return fmt::format("floating point `{}`", float_text(n.f));
        case Kind::string: {
            std::string quoted;
            append_json_string(quoted, n.text);
            return "string " + quoted;
        }
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "value";
}

}  // namespace

namespace {

// A text within a reader's size limit can still build a tree too large for
// the memory left; that text is refused like any other that does not read.
Read<Node> build_document(NodeBuilder builder) {
    try {
        return builder.document();
    } catch (const std::bad_alloc&) {
        return std::unexpected(ReadError{"out of memory", 0});
    }
}

}  // namespace

// The nodes own their strings, so the tree may outlive `text`. Their offsets, however, mean
// something only together with that same text.
Read<Node> parse_node(std::string_view text) { return build_document(NodeBuilder{Cursor(text), {}, nullptr}); }

Read<Node> parse_node_skimming(std::string_view text, std::string_view key, const Skimmer& skim) {
    // The address is used only during this call, so a temporary function may be passed.
    return build_document(NodeBuilder{Cursor(text), key, &skim});
}

nlohmann::json node_to_value(const Node& node) {
    switch (node.kind) {
        case Kind::null:
            return nullptr;
        case Kind::boolean:
            return node.boolean;
        case Kind::unsigned_int:
            return node.u;
        case Kind::signed_int:
            return node.i;
        case Kind::floating:
            return node.f;
        case Kind::string:
            return node.text;
        case Kind::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const Node& item : node.items) out.push_back(node_to_value(item));
            return out;
        }
        case Kind::object: {
            nlohmann::json out = nlohmann::json::object();
            // Assignment replaces an earlier entry, so the last of several equal keys wins:
            // {"a":1,"a":2} gives 2.
            for (const Member& m : node.members) out[m.key] = node_to_value(m.value);
            return out;
        }
    }
    return nullptr;
}

Read<nlohmann::json> parse_json_value(std::string_view text) {
    auto node = parse_node(text);
    if (!node) return std::unexpected(locate(std::move(node.error()), text));
    // The tree and the library value exist side by side here, so memory can still run out after a
    // good parse, and `build_document` no longer catches it.
    try {
        return node_to_value(*node);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ReadError{"out of memory", {}});
    }
}

Read<Node> node_from_value(const nlohmann::json& value) { return from_value(value, 0); }

// Adds the place to the message and then clears the offset, so a second call changes nothing.
// `text` must be the one the error came from, or the place is meaningless.
ReadError locate(ReadError error, std::string_view text) {
    if (!error.offset) return error;
    std::size_t at = *error.offset;
    if (error.at_value_end && at < text.size()) {
        // The value was read whole before, so stepping over it again succeeds.
        Cursor value(text, at);
        // Stepping over the value ends one past it, so one less is its last byte, such as the
        // closing brace of a record with a missing field.
        if (value.skip()) at = value.offset() - 1;
    }
    // An error at the end of input has an offset equal to the size; the limit keeps the scan
    // inside the text.
    const std::size_t end = std::min(at, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < end; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    const std::size_t column = end - line_start + 1;
    error.message += fmt::format(" at line {} column {}", line, column);
    error.offset.reset();
    error.at_value_end = false;
    return error;
}

// Gives messages such as "invalid type: integer `5`, expected a string", placed at the start of
// the value found.
ReadError type_error(const Node& found, std::string_view expected) {
    return ReadError{fmt::format("invalid type: {}, expected {}", found_text(found), expected), found.offset};
}

ReadError custom_error(const Node& at, std::string message) { return ReadError{std::move(message), at.offset}; }

ReadError length_error(const Node& at, std::size_t length, std::string_view expected) {
    return ReadError{fmt::format("invalid length {}, expected {}", length, expected), at.offset};
}

ReadError variant_error(const Node& at, std::string_view found, std::span<const std::string_view> words) {
    std::string list;
    for (std::size_t k = 0; k < words.size(); ++k) {
        // Two words are joined as "`a` or `b`"; longer lists use commas throughout.
        if (k > 0) list += k + 1 == words.size() && words.size() == 2 ? " or " : ", ";
        list += fmt::format("`{}`", words[k]);
    }
    return ReadError{fmt::format("unknown variant `{}`, expected one of {}", found, list), at.offset};
}

// Accepts a record as an object, matched by key, or as an array, matched by position in
// `shape.fields`. Either way `read_field` gets the index of the field and its node. It runs as
// fields are met, so after an error some may have been handed over already.
Status read_record(const Node& node, Path path, const RecordShape& shape, const FieldReader& read_field) {
    const std::size_t n = shape.fields.size();
    if (node.kind == Kind::object) {
        std::vector<bool> seen(n, false);
        for (const Member& m : node.members) {
            std::size_t index = n;
            // A plain search through the shape; `n` stays as the mark for a key that was not
            // found.
            for (std::size_t k = 0; k < n; ++k) {
                if (shape.fields[k].key == m.key) {
                    index = k;
                    break;
                }
            }
            if (index == n) continue;  // not a field of this record: skipped
            // Only the text path refuses a repeated key. On another path `read_field` is called
            // again for the same index.
            if (seen[index] && path == Path::text) {
                return std::unexpected(custom_error(m.value, fmt::format("duplicate field `{}`", m.key)));
            }
            seen[index] = true;
            auto st = read_field(index, m.value);
            if (!st) return st;
        }
        // Checked after all members, so an error inside a present field is reported before a
        // missing one. The first gap in shape order is named.
        for (std::size_t k = 0; k < n; ++k) {
            if (!seen[k] && shape.fields[k].required) {
                ReadError missing = custom_error(node, fmt::format("missing field `{}`", shape.fields[k].key));
                missing.at_value_end = true;  // known only at the closing brace
                return std::unexpected(std::move(missing));
            }
        }
        return {};
    }
    if (node.kind == Kind::array) {
        const std::size_t given = node.items.size();
        for (std::size_t k = 0; k < given && k < n; ++k) {
            auto st = read_field(k, node.items[k]);
            if (!st) return st;
        }
        // For arrays `may_end` decides whether a field can be left off the end; `required` counts
        // only for objects.
        for (std::size_t k = given; k < n; ++k) {
            if (!shape.fields[k].may_end) return std::unexpected(length_error(node, k, shape.array_text));
        }
        // Extra elements are refused only after the known fields have been read. The text path
        // points at the first extra element, the other at the array as a whole.
        if (given > n) {
            if (path == Path::text) return std::unexpected(custom_error(node.items[n], "trailing characters"));
            return std::unexpected(length_error(node, given, "fewer elements in array"));
        }
        return {};
    }
    return std::unexpected(type_error(node, shape.name));
}

Read<std::string> read_text(const Node& node) {
    if (node.kind != Kind::string) return std::unexpected(type_error(node, "a string"));
    return node.text;
}

Read<bool> read_bool(const Node& node) {
    if (node.kind != Kind::boolean) return std::unexpected(type_error(node, "a boolean"));
    return node.boolean;
}

// Takes integers as well, so 3 reads as 3.0.
Read<double> read_f64(const Node& node) {
    if (!node.is_number()) return std::unexpected(type_error(node, "f64"));
    return node.as_f64();
}

Read<std::uint64_t> read_u64(const Node& node) {
    if (node.kind == Kind::unsigned_int) return node.u;
    // Nodes of this kind hold negative numbers, so none can fit. A number written as 5.0 is
    // `floating` and is refused by type, and so is "-0".
    if (node.kind == Kind::signed_int) {
        return std::unexpected(custom_error(node, fmt::format("invalid value: integer `{}`, expected u64", node.i)));
    }
    return std::unexpected(type_error(node, "u64"));
}

Read<std::int64_t> read_i64(const Node& node) {
    if (node.kind == Kind::signed_int) return node.i;
    if (node.kind == Kind::unsigned_int) {
        // Compared as unsigned before the cast, because 9223372036854775808 would otherwise turn
        // into a negative number.
        if (node.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(
                custom_error(node, fmt::format("invalid value: integer `{}`, expected i64", node.u)));
        }
        return static_cast<std::int64_t>(node.u);
    }
    return std::unexpected(type_error(node, "i64"));
}

Read<std::uint32_t> read_u32(const Node& node) {
    if (node.kind == Kind::unsigned_int) {
        // 4294967295 is the largest value accepted; without this test the cast would silently drop
        // the upper bits.
        if (node.u > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(
                custom_error(node, fmt::format("invalid value: integer `{}`, expected u32", node.u)));
        }
        return static_cast<std::uint32_t>(node.u);
    }
    if (node.kind == Kind::signed_int) {
        return std::unexpected(custom_error(node, fmt::format("invalid value: integer `{}`, expected u32", node.i)));
    }
    return std::unexpected(type_error(node, "u32"));
}

// Returns the index of the word in `words`. Both "b" and {"b": null} give 1 for the words a and b.
Read<std::size_t> read_word(const Node& node, std::span<const std::string_view> words, std::string_view name) {
    const auto find = [&](const std::string& text) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < words.size(); ++k) {
            if (words[k] == text) return k;
        }
        return std::nullopt;
    };
    if (node.kind == Kind::string) {
        if (auto k = find(node.text)) return *k;
        return std::unexpected(variant_error(node, node.text, words));
    }
    // An object with no members or more than one names no single word, so it falls through to the
    // type error at the end.
    if (node.kind == Kind::object && node.members.size() == 1) {
        const Member& m = node.members.front();
        auto k = find(m.key);
        // The error points at the object, since a member records an offset for its value but not
        // for its key.
        if (!k) return std::unexpected(variant_error(node, m.key, words));
        if (m.value.kind != Kind::null) return std::unexpected(type_error(m.value, "unit variant"));
        return *k;
    }
    return std::unexpected(type_error(node, fmt::format("enum {}", name)));
}

}  // namespace vobi::json
