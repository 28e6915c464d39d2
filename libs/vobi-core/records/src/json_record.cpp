#include <kit-text/text.hpp>
#include "vobi-core/records/json_record.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vobi-core/records/json_write.hpp"

namespace vobi::json {

double Node::as_f64() const {
    switch (kind) {
        case Kind::unsigned_int: return static_cast<double>(u);
        case Kind::signed_int: return static_cast<double>(i);
        case Kind::floating: return f;
        default: return 0.0;
    }
}

namespace {

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Read<Node> document() {
        skip_ws();
        auto node = value(0);
        if (!node) return node;
        skip_ws();
        if (pos_ != s_.size()) return fail("trailing characters");
        return node;
    }

private:
    std::unexpected<ReadError> fail(std::string message) const {
        return std::unexpected(ReadError{std::move(message), pos_});
    }

    void skip_ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    Read<Node> value(std::size_t depth) {
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        Node node;
        node.offset = pos_;
        const char c = s_[pos_];
        switch (c) {
            case 'n': if (!literal("null")) return fail("expected value"); return node;
            case 't':
                if (!literal("true")) return fail("expected value");
                node.kind = Kind::boolean; node.boolean = true; return node;
            case 'f':
                if (!literal("false")) return fail("expected value");
                node.kind = Kind::boolean; node.boolean = false; return node;
            case '"': {
                node.kind = Kind::string;
                auto st = string(node.text);
                if (!st) return std::unexpected(std::move(st.error()));
                return node;
            }
            case '[': return array(std::move(node), depth + 1);
            case '{': return object(std::move(node), depth + 1);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    auto st = number(node);
                    if (!st) return std::unexpected(std::move(st.error()));
                    return node;
                }
                return fail("expected value");
        }
    }

    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Status number(Node& node) {
        const std::size_t begin = pos_;
        bool negative = false;
        if (s_[pos_] == '-') { negative = true; ++pos_; }
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        if (s_[pos_] == '0') {
            ++pos_;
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
            if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        const char* first = s_.data() + begin;
        const char* last = s_.data() + pos_;
        if (!is_float) {
            if (!negative) {
                std::uint64_t u = 0;
                auto r = std::from_chars(first, last, u);
                if (r.ec == std::errc{} && r.ptr == last) {
                    node.kind = Kind::unsigned_int;
                    node.u = u;
                    return {};
                }
            } else if (pos_ - begin == 2 && first[1] == '0') {
                // "-0" is the float negative zero, as a JSON value holds it.
                node.kind = Kind::floating;
                node.f = -0.0;
                return {};
            } else {
                std::int64_t i = 0;
                auto r = std::from_chars(first, last, i);
                if (r.ec == std::errc{} && r.ptr == last) {
                    node.kind = Kind::signed_int;
                    node.i = i;
                    return {};
                }
            }
        }
        double d = 0.0;
        auto r = std::from_chars(first, last, d);
        if (r.ptr != last) return fail("invalid number");
        if (r.ec == std::errc::result_out_of_range) {
            if (decimal_magnitude(std::string_view(first, pos_ - begin)) > 0) {
                pos_ = begin;
                return fail("number out of range");
            }
            d = negative ? -0.0 : 0.0;  // too small for a float: reads as zero
        } else if (r.ec != std::errc{} || std::isinf(d)) {
            pos_ = begin;
            return fail("number out of range");
        }
        node.kind = Kind::floating;
        node.f = d;
        return {};
    }

    // Roughly the power of ten of a number text: above 0 for values of 1 or more.
    static long decimal_magnitude(std::string_view t) {
        std::size_t k = 0;
        if (k < t.size() && t[k] == '-') ++k;
        long int_digits = 0;
        bool nonzero = false;
        for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
            if (t[k] != '0') nonzero = true;
            if (nonzero) ++int_digits;
        }
        long frac_zeros = 0;
        if (k < t.size() && t[k] == '.') {
            ++k;
            bool seen = false;
            for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
                if (t[k] != '0') seen = true;
                if (!seen) ++frac_zeros;
            }
        }
        long exp = 0;
        if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
            ++k;
            bool neg = false;
            if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
            for (; k < t.size(); ++k) {
                if (exp < 100000) exp = exp * 10 + (t[k] - '0');
            }
            if (neg) exp = -exp;
        }
        return int_digits > 0 ? int_digits + exp : exp - frac_zeros;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    Read<std::uint32_t> hex4() {
        if (pos_ + 4 > s_.size()) { pos_ = s_.size(); return fail("EOF while parsing a string"); }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(s_[pos_]);
            if (h < 0) return fail("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return v;
    }

    static void put_utf8(std::string& out, std::uint32_t cp) {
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

    // Length of a valid UTF-8 sequence at `p`, or 0.

    Status string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            // Copy a run of plain bytes at once.
            std::size_t run = pos_;
            while (run < s_.size()) {
                const unsigned char c = static_cast<unsigned char>(s_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            out.append(s_.data() + pos_, run - pos_);
            pos_ = run;
            if (pos_ >= s_.size()) return fail("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') { ++pos_; return {}; }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                const std::size_t n = kit::text::valid_sequence_length(s_, pos_);
                if (n == 0) return fail("invalid unicode code point");
                out.append(s_.data() + pos_, n);
                pos_ += n;
                continue;
            }
            // Escape.
            ++pos_;
            if (pos_ >= s_.size()) return fail("EOF while parsing a string");
            const char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto first = hex4();
                    if (!first) return std::unexpected(std::move(first.error()));
                    std::uint32_t cp = *first;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                            return fail("unexpected end of hex escape");
                        pos_ += 2;
                        auto second = hex4();
                        if (!second) return std::unexpected(std::move(second.error()));
                        if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: --pos_; return fail("invalid escape");
            }
        }
    }

    Read<Node> array(Node node, std::size_t depth) {
        if (depth > max_depth) return fail("recursion limit exceeded");
        node.kind = Kind::array;
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return node; }
        for (;;) {
            skip_ws();
            auto item = value(depth);
            if (!item) return item;
            node.items.push_back(std::move(*item));
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing a list");
            if (s_[pos_] == ',') {
                ++pos_;
                skip_ws();
                if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma");
                continue;
            }
            if (s_[pos_] == ']') { ++pos_; return node; }
            return fail("expected `,` or `]`");
        }
    }

    Read<Node> object(Node node, std::size_t depth) {
        if (depth > max_depth) return fail("recursion limit exceeded");
        node.kind = Kind::object;
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return node; }
        for (;;) {
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[pos_] != '"') return fail("key must be a string");
            Member member;
            auto key = string(member.key);
            if (!key) return std::unexpected(std::move(key.error()));
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[pos_] != ':') return fail("expected `:`");
            ++pos_;
            skip_ws();
            auto v = value(depth);
            if (!v) return v;
            member.value = std::move(*v);
            node.members.push_back(std::move(member));
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[pos_] == ',') {
                ++pos_;
                skip_ws();
                if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma");
                continue;
            }
            if (s_[pos_] == '}') { ++pos_; return node; }
            return fail("expected `,` or `}`");
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

Read<Node> from_value(const nlohmann::json& v, std::size_t depth) {
    Node node;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: break;
        case nlohmann::json::value_t::boolean: node.kind = Kind::boolean; node.boolean = v.get<bool>(); break;
        case nlohmann::json::value_t::number_unsigned:
            node.kind = Kind::unsigned_int; node.u = v.get<std::uint64_t>(); break;
        case nlohmann::json::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            if (i >= 0) { node.kind = Kind::unsigned_int; node.u = static_cast<std::uint64_t>(i); }
            else { node.kind = Kind::signed_int; node.i = i; }
            break;
        }
        case nlohmann::json::value_t::number_float: node.kind = Kind::floating; node.f = v.get<double>(); break;
        case nlohmann::json::value_t::string: node.kind = Kind::string; node.text = v.get_ref<const std::string&>(); break;
        case nlohmann::json::value_t::binary: return std::unexpected(ReadError{"binary values are not JSON", {}});
        case nlohmann::json::value_t::array:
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
            for (const auto& [key, item] : v.items()) {
                auto n = from_value(item, depth + 1);
                if (!n) return n;
                node.members.push_back(Member{key, std::move(*n)});
            }
            break;
    }
    return node;
}

std::string found_text(const Node& n) {
    switch (n.kind) {
        case Kind::null: return "null";
        case Kind::boolean: return fmt::format("boolean `{}`", n.boolean);
        case Kind::unsigned_int: return fmt::format("integer `{}`", n.u);
        case Kind::signed_int: return fmt::format("integer `{}`", n.i);
        case Kind::floating: return fmt::format("floating point `{}`", float_text(n.f));
        case Kind::string: {
            std::string quoted;
            append_json_string(quoted, n.text);
            return "string " + quoted;
        }
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

}  // namespace

Read<Node> parse_node(std::string_view text) { return Parser(text).document(); }

nlohmann::json node_to_value(const Node& node) {
    switch (node.kind) {
        case Kind::null: return nullptr;
        case Kind::boolean: return node.boolean;
        case Kind::unsigned_int: return node.u;
        case Kind::signed_int: return node.i;
        case Kind::floating: return node.f;
        case Kind::string: return node.text;
        case Kind::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const Node& item : node.items) out.push_back(node_to_value(item));
            return out;
        }
        case Kind::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const Member& m : node.members) out[m.key] = node_to_value(m.value);
            return out;
        }
    }
    return nullptr;
}

Read<nlohmann::json> parse_json_value(std::string_view text) {
    auto node = parse_node(text);
    if (!node) return std::unexpected(locate(std::move(node.error()), text));
    return node_to_value(*node);
}

Read<Node> node_from_value(const nlohmann::json& value) { return from_value(value, 0); }

ReadError locate(ReadError error, std::string_view text) {
    if (!error.offset) return error;
    const std::size_t end = std::min(*error.offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < end; ++k) {
        if (text[k] == '\n') { ++line; line_start = k + 1; }
    }
    const std::size_t column = end - line_start + 1;
    error.message += fmt::format(" at line {} column {}", line, column);
    error.offset.reset();
    return error;
}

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
        if (k > 0) list += k + 1 == words.size() && words.size() == 2 ? " or " : ", ";
        list += fmt::format("`{}`", words[k]);
    }
    return ReadError{fmt::format("unknown variant `{}`, expected one of {}", found, list), at.offset};
}

Status read_record(const Node& node, Path path, const RecordShape& shape, const FieldReader& read_field) {
    const std::size_t n = shape.fields.size();
    if (node.kind == Kind::object) {
        std::vector<bool> seen(n, false);
        for (const Member& m : node.members) {
            std::size_t index = n;
            for (std::size_t k = 0; k < n; ++k) {
                if (shape.fields[k].key == m.key) { index = k; break; }
            }
            if (index == n) continue;  // not a field of this record: skipped
            if (seen[index] && path == Path::text) {
                return std::unexpected(custom_error(m.value, fmt::format("duplicate field `{}`", m.key)));
            }
            seen[index] = true;
            auto st = read_field(index, m.value);
            if (!st) return st;
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (!seen[k] && shape.fields[k].required) {
                return std::unexpected(custom_error(node, fmt::format("missing field `{}`", shape.fields[k].key)));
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
        for (std::size_t k = given; k < n; ++k) {
            if (!shape.fields[k].may_end) return std::unexpected(length_error(node, k, shape.array_text));
        }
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

Read<double> read_f64(const Node& node) {
    if (!node.is_number()) return std::unexpected(type_error(node, "f64"));
    return node.as_f64();
}

Read<std::uint64_t> read_u64(const Node& node) {
    if (node.kind == Kind::unsigned_int) return node.u;
    if (node.kind == Kind::signed_int) {
        return std::unexpected(custom_error(node, fmt::format("invalid value: integer `{}`, expected u64", node.i)));
    }
    return std::unexpected(type_error(node, "u64"));
}

Read<std::int64_t> read_i64(const Node& node) {
    if (node.kind == Kind::signed_int) return node.i;
    if (node.kind == Kind::unsigned_int) {
        if (node.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(custom_error(node, fmt::format("invalid value: integer `{}`, expected i64", node.u)));
        }
        return static_cast<std::int64_t>(node.u);
    }
    return std::unexpected(type_error(node, "i64"));
}

Read<std::uint32_t> read_u32(const Node& node) {
    if (node.kind == Kind::unsigned_int) {
        if (node.u > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(custom_error(node, fmt::format("invalid value: integer `{}`, expected u32", node.u)));
        }
        return static_cast<std::uint32_t>(node.u);
    }
    if (node.kind == Kind::signed_int) {
        return std::unexpected(custom_error(node, fmt::format("invalid value: integer `{}`, expected u32", node.i)));
    }
    return std::unexpected(type_error(node, "u32"));
}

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
    if (node.kind == Kind::object && node.members.size() == 1) {
        const Member& m = node.members.front();
        auto k = find(m.key);
        if (!k) return std::unexpected(variant_error(node, m.key, words));
        if (m.value.kind != Kind::null) return std::unexpected(type_error(m.value, "unit variant"));
        return *k;
    }
    return std::unexpected(type_error(node, fmt::format("enum {}", name)));
}

}  // namespace vobi::json
