#pragma once

#include "clientcore/errors.hpp"
#include "proto/device.hpp"

#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vantu::clientcore {

/// The user's configuration folder, as the platform defines it: on macOS
/// "$HOME/Library/Application Support"; elsewhere `$XDG_CONFIG_HOME` when it is an absolute
/// path, else "$HOME/.config". Fails with `errNoConfigDir` when neither is available.
boost::system::result<std::string> UserConfigDir();

/// The folder of the client's own files: "vantu" in the user's configuration folder.
boost::system::result<std::string> clientDir();

/// Opens the device identity at `path` ("" means "vantu/device.key" in the user's
/// configuration folder), creating it on first use. The file holds one P-256 private key as
/// RFC 5915 DER with named-curve parameters; anything else (PEM, another curve, trailing
/// bytes, an empty file) fails with `ErrInvalidDeviceFile` and the file is left as it is.
///
/// Thread safety: the signer is immutable and may be used from any thread.
boost::system::result<std::shared_ptr<proto::DeviceSigner>, DetailedError> OpenDevice(
    const std::string& path);

/// The signer over the contents of a device file: one P-256 private key as RFC 5915 DER with
/// named-curve parameters and nothing after it; anything else fails with
/// `ErrInvalidDeviceFile`. Used by `OpenDevice`.
boost::system::result<std::shared_ptr<proto::DeviceSigner>, DetailedError> deviceFromDER(
    std::string_view der);

/// Creates a fresh device key at `path` so that the path either holds a complete key or does
/// not exist: the key is written to a temporary file in the same folder, synced, then hard
/// linked into place. A file that another process linked there first wins and counts as
/// success. Used by `OpenDevice`.
boost::system::result<void, DetailedError> createDeviceFile(const std::string& path);

}  // namespace vantu::clientcore
