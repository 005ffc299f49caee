/*
 * Turns a JSON body into groups of CSV rows that share a header. read_json_requests runs the
 * library's event parser over a Reader, which collects the keys and values of each object and
 * stops at the first thing that cannot be part of a request. Only when the whole body has parsed
 * does it walk the objects, opening a new group whenever a row cannot go under the header before
 * it. When it returns a reason, the requests may be left part filled.
 */
#include "request_json.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/csv_writer.h"

namespace veltro::cli::serve {

namespace {

using Json = nlohmann::json;

// How an answer names request `n` (from 1) of the body.
std::string request_named(bool array, std::size_t n)
{
    return array ? "request " + std::to_string(n) : std::string("the request");
}

// The fields stay in the order given, and a key given twice stays two fields; a map would lose
// both.
struct Object {
    std::vector<std::pair<std::string, std::string>> fields;
};

// Builds the objects from the parser's events: depth 1 is the object (or
// the array), depth 2 the objects of an array.
struct Reader : nlohmann::json_sax<Json> {
    bool array = false;
    std::vector<Object> objects;
    std::string at_key;  // the key of the value at hand
    int depth = 0;
    int object_depth = 1;  // where a request object stands
    std::string error;

    std::string where() const
    {
        return request_named(array, objects.size());
    }
    bool fail(std::string why)
    {
        error = std::move(why);
        return false;
    }
    bool value(std::string text)
    {
        // Outside a request object there is no key for the value to go with: a bare 5 comes at
        // depth 0, and the 5 of [5] at depth 1, where objects stand at 2.
        if (depth != object_depth) return fail("the body must be a request object or an array of them");
        objects.back().fields.emplace_back(at_key, std::move(text));
        return true;
    }
    bool not_a_value(const char *what)
    {
        if (depth != object_depth) return fail("the body must be a request object or an array of them");
        return fail(where() + ": the value of \"" + at_key + "\" is " + what + "; give a number or a text");
    }
    bool null() override { return not_a_value("null"); }
    bool boolean(bool) override { return not_a_value("true or false"); }
    bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
    // The text is kept rather than the double, so that 1.10 stays 1.10. An integer too large for
    // 64 bits comes here too, and keeps its digits.
    bool number_float(number_float_t, const string_t &text) override { return value(text); }
    bool string(string_t &s) override { return value(std::move(s)); }
    bool binary(binary_t &) override { return not_a_value("binary"); }
    bool start_object(std::size_t) override
    {
        ++depth;
        if (depth == 1) object_depth = 1;
        // An object given as a value, as in {"a":{}}, comes in at depth 2 with object_depth 1. The
        // depth is stepped back so that not_a_value finds itself within the request object and
        // names the key.
        if (depth == object_depth + 1) {
            --depth;
            return not_a_value("an object");
        }
        if (depth != object_depth) return fail("the body must be a request object or an array of them");
        objects.emplace_back();
        return true;
    }
    bool key(string_t &k) override
    {
        at_key = k;
        return true;
    }
    bool end_object() override
    {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        ++depth;
        if (depth == 1) {
            array = true;
            object_depth = 2;
            return true;
        }
        // Only an array given as a value matches here. One directly inside the outer array, as in
        // [[1]], reaches depth 2, where request objects stand, and falls through to the refusal
        // below.
        if (depth == object_depth + 1) {
            --depth;
            return not_a_value("an array");
        }
        return fail("the body must be a request object or an array of them");
    }
    bool end_array() override
    {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override
    {
        // The library's text says where, after a tag of its own.
        std::string what = ex.what();
        if (const std::size_t tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string::npos)
            what.erase(0, tag + 2);
        return fail("the body is not JSON: " + what);
    }
};

bool has_line_end(const Object &o)
{
    for (const auto &f : o.fields)
        if (f.second.find_first_of("\r\n") != std::string::npos) return true;
    return false;
}

// The order counts, as a row holds its values by position alone: {"a":1,"b":2} and {"b":2,"a":1}
// cannot share a header.
bool same_keys(const Object &a, const Object &b)
{
    if (a.fields.size() != b.fields.size()) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].first != b.fields[i].first) return false;
    return true;
}

}  // namespace

std::string read_json_requests(const std::string &body, JsonRequests &requests)
{
    Reader reader;
    const bool ok = Json::sax_parse(body, &reader);
    if (!ok || !reader.error.empty())
        return reader.error.empty() ? std::string("the body is not JSON") : reader.error;
    // An empty array passes this test and succeeds, with a count of 0 and no groups.
    if (!reader.array && reader.objects.empty()) return "the body must be a request object or an array of them";
    requests.array = reader.array;
    requests.count = reader.objects.size();
    requests.groups.clear();
    const Object *last = nullptr;
    bool last_alone = false;
    for (std::size_t i = 0; i < reader.objects.size(); ++i) {
        const Object &o = reader.objects[i];
        if (o.fields.empty())
            return request_named(reader.array, i + 1) + " holds no key: give the request columns";
        // A text with a line end takes more than one line of CSV: its
        // object gets a header of its own, so that the lines still count
        // the objects.
        const bool alone = has_line_end(o);
        // An object with a line end is cut off from both its neighbours: of four objects with the
        // same keys, the second holding a line end, the groups start at 1, 2 and 3, and the last
        // of them counts 2.
        if (!last || alone || last_alone || !same_keys(*last, o)) {
            RequestGroup g;
            g.first = static_cast<long>(i) + 1;
            bool first = true;
            for (const auto &f : o.fields) {
                csv_append_field(g.header, f.first, first);
                first = false;
            }
            g.header += '\n';
            requests.groups.push_back(std::move(g));
        }
        RequestGroup &g = requests.groups.back();
        bool first = true;
        for (const auto &f : o.fields) {
            csv_append_field(g.rows, f.second, first);
            first = false;
        }
        g.rows += '\n';
        ++g.count;
        last = &o;
        last_alone = alone;
    }
    return {};
}

}  // namespace veltro::cli::serve
