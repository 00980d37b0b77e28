/*
 * Gives a test a scratch folder that lives as long as its object, and reads back the content,
 * permission bits and presence of files.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace vantu::diag::testing {

/// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "diag-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer.
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TempDir() {
        // Passing ec keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline unsigned fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // No mode masked with 07777 can equal this, so a failed stat shows in a comparison.
        return ~0u;
    }
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

}  // namespace vantu::diag::testing
