// Reading back the program's own JSON lines (the service record).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// The program's lines nest two deep and hold a few dozen members; a line far beyond these is not
// one of them, and is not parsed at all (the parser's time and the names of nested fields grow
// with every object and every level).
constexpr int JSON_FIELD_DEPTH = 8;            // objects and arrays, the line itself is 1
constexpr std::size_t JSON_FIELD_LIMIT = 256;  // members of all objects of a line together
constexpr std::size_t JSON_NAME_CHARS = 64;    // of one name, before it is joined to its outer one

// The fields of one JSON object, flattened: a nested object's fields are named "outer.inner";
// strings as they stand, numbers and booleans as their JSON text; null fields and arrays are left
// out, and so are names longer than JSON_NAME_CHARS with all they hold. False (and `fields` empty)
// when `line` is not a JSON object, or nests deeper than JSON_FIELD_DEPTH, or holds more than
// JSON_FIELD_LIMIT members (found by one look at each byte, before anything is parsed).
bool FlatJsonFields(std::string_view line, std::map<std::string, std::string>& fields);
