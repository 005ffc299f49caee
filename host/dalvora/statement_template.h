// Statement templates: the literals of an SQL text taken out as parameters.
//
// HOW IT WORKS
//
// The module sends the file layer a complete statement text, its literals
// written into it. Preparing that text anew on every call costs more than
// running it. A text whose single-quoted literals are each replaced by a
// parameter ("?") gives a template that is the same for every loan; the
// template is prepared once and the literal values are bound to it.
//
// Both back-ends use the scan. On SQLite a literal and a parameter bound to
// the same text are the same value to the database: both are TEXT with no
// affinity and no collation of their own, and the planner re-plans a
// statement whose bound values could change its plan. Where a quoted word is
// not a value (SQLite takes a quoted word in the place of a name as that
// name: FROM 'LIB', AS 'VALOR', COLLATE 'NOCASE', 'LIB'.FECHA), the template
// has a "?" where a name must stand and does not prepare; the caller then
// runs the text as it is. PostgreSQL types a literal by where it stands, so
// its back-end asks the server to confirm a template before it uses it
// (postgres_templates.cpp).
//
// The scan is deliberately narrow. Any text it is not sure of gives no
// template, and the caller runs the text itself:
//   - a comment, a semicolon, or a parameter or its sign of the text's own
//     (? : @ $ #);
//   - a quote, bracket or backtick that is not closed;
//   - a literal touching a word, a number or another quote on either side
//     (X'00', N'x', 'a'"b", 'a'b);
//   - more literals than max_literals.
// Double-quoted, bracketed and backticked names are copied as they stand,
// quotes inside them included.
#ifndef VELTRO_DALVORA_STATEMENT_TEMPLATE_H
#define VELTRO_DALVORA_STATEMENT_TEMPLATE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dalvora {

struct StatementTemplate {
    static constexpr std::size_t max_literals = 32;

    struct Span {
        std::size_t offset, length;
    };

    std::string text;    // the template: each literal replaced by "?"
    std::string values;  // the literals' values, unescaped, back to back
    Span spans[max_literals];
    std::size_t count = 0;
    // Where each literal stood in the text it came from, its quotes
    // included (make_template sets them).
    Span quoted[max_literals];
    // That text, kept by make_template_again; `shaped` while it and the
    // fields above are the template of it.
    std::string source;
    bool shaped = false;

    std::string_view value(std::size_t i) const { return std::string_view(values).substr(spans[i].offset, spans[i].length); }
};

namespace detail {

// Characters that continue a word or a number for SQLite (any byte of a
// multi-byte character among them).
inline bool word_char(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
           u >= 0x80;
}

inline bool quote_char(char c) { return c == '\'' || c == '"' || c == '`' || c == '[' || c == ']'; }

// Characters the scan must look at; everything else is copied as it stands.
inline bool notable(char c)
{
    switch (c) {
    case '\'': case '"': case '`': case '[': case '-': case '/':
    case ';': case '?': case ':': case '@': case '$': case '#': case '\0':
        return true;
    default:
        return false;
    }
}

}  // namespace detail

// Fills `t` (reusing its storage) from `sql`. False when the text gives no
// template; `t` is then unspecified.
inline bool make_template(std::string_view sql, StatementTemplate &t)
{
    t.text.clear();
    t.values.clear();
    t.count = 0;
    const std::size_t n = sql.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = sql[i];
        if (c == '\'') {
            if (i > 0 && (detail::word_char(sql[i - 1]) || detail::quote_char(sql[i - 1]))) return false;
            if (t.count == StatementTemplate::max_literals) return false;
            const std::size_t start = t.values.size();
            std::size_t j = i + 1;
            for (;;) {
                const std::size_t q = sql.find('\'', j);
                if (q == std::string_view::npos) return false;  // not closed
                t.values.append(sql.substr(j, q - j));
                if (q + 1 < n && sql[q + 1] == '\'') {
                    t.values.push_back('\'');
                    j = q + 2;
                    continue;
                }
                j = q;
                break;
            }
            ++j;  // past the closing quote
            if (j < n && (detail::word_char(sql[j]) || detail::quote_char(sql[j]))) return false;
            t.quoted[t.count] = {i, j - i};
            t.spans[t.count++] = {start, t.values.size() - start};
            t.text.push_back('?');
            i = j;
            continue;
        }
        if (c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            std::size_t j = i + 1;
            for (;;) {
                if (j >= n) return false;  // not closed
                if (sql[j] == close) {
                    // A doubled closing quote is a quote inside the name; a
                    // bracketed name has no such escape.
                    if (close != ']' && j + 1 < n && sql[j + 1] == close) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            t.text.append(sql.substr(i, j + 1 - i));
            i = j + 1;
            continue;
        }
        if (c == '-' && i + 1 < n && sql[i + 1] == '-') return false;
        if (c == '/' && i + 1 < n && sql[i + 1] == '*') return false;
        if (c == ';' || c == '?' || c == ':' || c == '@' || c == '$' || c == '#' || c == '\0') return false;
        if (c == '-' || c == '/') {
            t.text.push_back(c);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && !detail::notable(sql[j])) ++j;
        t.text.append(sql.substr(i, j - i));
        i = j;
    }
    return true;
}

namespace detail {

// Takes the values of `sql` into `t` when `sql` is t.source but for what its
// literals hold: every byte outside the literals the same, each literal
// between quotes where the source had one. The scan would then make the same
// template of it, as nothing it decides on lies inside a literal: the bytes
// beside each quote, which decide whether a literal touches a word, are the
// source's. False, with the values unspecified, otherwise.
inline bool take_values_of_same_shape(std::string_view sql, StatementTemplate &t)
{
    const std::string_view source = t.source;
    t.values.clear();
    std::size_t from = 0, at = 0;  // where the next piece between literals begins, in source and in sql
    for (std::size_t k = 0; k < t.count; ++k) {
        const StatementTemplate::Span q = t.quoted[k];
        const std::string_view between = source.substr(from, q.offset - from);
        if (sql.substr(at, between.size()) != between) return false;
        at += between.size();
        if (at >= sql.size() || sql[at] != '\'') return false;
        const std::size_t start = t.values.size();
        std::size_t j = at + 1;
        for (;;) {
            const std::size_t close = sql.find('\'', j);
            if (close == std::string_view::npos) return false;
            t.values.append(sql.substr(j, close - j));
            if (close + 1 < sql.size() && sql[close + 1] == '\'') {
                t.values.push_back('\'');
                j = close + 2;
                continue;
            }
            j = close + 1;
            break;
        }
        t.spans[k] = {start, t.values.size() - start};
        at = j;
        from = q.offset + q.length;
    }
    return sql.substr(at) == source.substr(from);
}

}  // namespace detail

// make_template, for a back-end that sends texts of few shapes: a text
// that differs from the last one only inside its literals takes the last
// template with its own values, without a scan of the whole text.
inline bool make_template_again(std::string_view sql, StatementTemplate &t)
{
    if (t.shaped && detail::take_values_of_same_shape(sql, t)) return true;
    t.shaped = false;
    if (!make_template(sql, t)) return false;
    t.source.assign(sql);
    t.shaped = true;
    return true;
}

// The slot a new template takes among a back-end's `slots`, of which there
// are at most `limit`, each with its use count `used` (0: free): a new slot
// while there are fewer, else the one used longest ago, emptied by
// `forget`. The slots' room is reserved beforehand, so that none moves.
template <class Slot, class Forget>
Slot &template_slot(std::vector<Slot> &slots, std::size_t limit, Forget &&forget)
{
    if (slots.size() < limit) return slots.emplace_back();
    Slot *oldest = &slots[0];
    for (Slot &s : slots)
        if (s.used < oldest->used) oldest = &s;
    forget(*oldest);
    return *oldest;
}

}  // namespace dalvora

#endif
