#pragma once

#include "asiox/errors.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>

namespace vantu::asiox {

/// Reads a whole file of at most `limit` bytes: key files, the device identity, cached
/// addresses. Anything but a regular file is refused before a byte is read (a FIFO, a device
/// such as /dev/zero, a folder), and opening never waits for a writer. Errors name the
/// operation and the path ("open /x/key: No such file or directory"); their codes are the
/// system's errno values, `Error::notRegularFile` and `Error::fileTooLarge`.
///
/// Blocking: a small read of a local file, fine on the event loop.
boost::system::result<std::string, DetailedError> readSmallFile(const std::string& path,
                                                                std::size_t limit);

}  // namespace vantu::asiox
