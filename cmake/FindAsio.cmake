# Standalone Asio (header-only; Debian: libasio-dev). Sets Asio_FOUND and
# Asio_INCLUDE_DIR.
find_path(Asio_INCLUDE_DIR asio.hpp)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Asio REQUIRED_VARS Asio_INCLUDE_DIR)
mark_as_advanced(Asio_INCLUDE_DIR)
