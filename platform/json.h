// Reading back the program's own JSON lines (the service record).
#pragma once

#include <map>
#include <string>
#include <string_view>

// The fields of one JSON object, flattened: a nested object's fields are named "outer.inner";
// strings as they stand, numbers and booleans as their JSON text; null fields and arrays are left
// out. False (and `fields` empty) when `line` is not a JSON object.
bool FlatJsonFields(std::string_view line, std::map<std::string, std::string>& fields);
