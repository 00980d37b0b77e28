#pragma once

#include "clientcore/errors.hpp"

#include <boost/system/result.hpp>

#include <string>

// Small file helpers shared by the device store and the endpoint cache.
namespace vantu::clientcore::detail {

/// "op path: reason" with the errno as the code.
DetailedError osError(const std::string& op, const std::string& path, int err);

/// The folder part of `path` ("." when there is none).
std::string parentOf(const std::string& path);

/// Creates `dir` and its missing ancestors with permissions 0700.
boost::system::result<void, DetailedError> makeDirs(const std::string& dir);

/// Creates a new file "<dir>/<prefix><random digits>" with permissions 0600 and returns its
/// descriptor; `path` receives the name.
boost::system::result<int, DetailedError> createTemp(const std::string& dir,
                                                     const std::string& prefix, std::string& path);

/// Writes all of `data` to `fd`, optionally syncs, and closes `fd` in every case.
boost::system::result<void, DetailedError> writeAndClose(int fd, const std::string& path,
                                                         const std::string& data, bool sync);

}  // namespace vantu::clientcore::detail
