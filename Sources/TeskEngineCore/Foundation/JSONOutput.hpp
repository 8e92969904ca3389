#pragma once

// A result record as another program reads it from a pipe: compact JSON
// with every "/" escaped as "\/" and no line end, written to a file
// descriptor.

#include <nlohmann/json.hpp>

namespace tesk {

// On an encoding failure prints "Error writing result: <error>" on stdout
// and writes nothing to fd; a failed write (a full pipe that does not wait,
// a closed reader) raises std::system_error.
void encodeWriteJSON(int fd, const nlohmann::json& value);

}  // namespace tesk
