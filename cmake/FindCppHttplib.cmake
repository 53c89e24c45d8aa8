# cpp-httplib as Debian builds it (libcpp-httplib-dev): a shared library and
# httplib.h, found through pkg-config (its flags must match the library's
# build). Sets CppHttplib_FOUND and the target PkgConfig::CPPHTTPLIB.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(CPPHTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CppHttplib REQUIRED_VARS CPPHTTPLIB_FOUND)
