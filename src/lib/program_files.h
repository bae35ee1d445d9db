#pragma once

#include <array>
#include <string>

namespace tq::lib {

// The files a release consists of, by name: the executable, which carries relay mode,
// and the library that holds window mode.
inline constexpr const char* program_file_name = "tessavel-quorvan";
inline constexpr const char* window_library_file_name = "libtessavel-quorvan-app.so";

// Where the executable looks for window mode's library, in order, given its own folder:
// beside itself, then in the library folder of an installed tree.
inline std::array<std::string, 2> window_library_places(const std::string& program_folder) {
    return {program_folder + "/" + window_library_file_name,
            program_folder + "/../lib/tessavel-quorvan/" + window_library_file_name};
}

} // namespace tq::lib
