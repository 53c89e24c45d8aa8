# umockdev's library and preload through pkg-config (umockdev-1.0, which needs
# GLib's development files too). Sets Umockdev_FOUND; the simulator makes its
# own imported target.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KQ6082_FIND_UMOCKDEV QUIET umockdev-1.0)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Umockdev REQUIRED_VARS KQ6082_FIND_UMOCKDEV_FOUND
  VERSION_VAR KQ6082_FIND_UMOCKDEV_VERSION)
