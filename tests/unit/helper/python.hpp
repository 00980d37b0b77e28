#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tobiri::testing {

/// Whether the system's Python, the independent property-list reader and writer of these
/// tests, is there.
inline bool havePython() {
    return std::filesystem::exists("/usr/bin/python3");
}

/// Runs the system's Python with `script`, the folder as its first argument; its exit status.
inline int python(const std::string& script, const std::filesystem::path& folder) {
    const auto file = folder / "check.py";
    std::ofstream(file) << script;
    const std::string cmd = "/usr/bin/python3 " + file.string() + " " + folder.string();
    return std::system(cmd.c_str());
}

}  // namespace tobiri::testing
