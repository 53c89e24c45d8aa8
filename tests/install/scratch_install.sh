# Sourced by the tests that install the build tree. scratch_install BUILD_DIR
# ROOT installs into ROOT the way a packager stages a package: with DESTDIR,
# so that destinations configured as absolute paths (the Debian build puts
# the udev rule and the systemd unit under /lib) land inside ROOT as well,
# never in the machine's own directories. It sets
#   prefix       the installed prefix inside ROOT
#   libdir       the directory of libkq6082.so.1 inside ROOT
#   udev_rule    where the configuration puts the udev rule, inside ROOT
scratch_install() {
  local build_dir=$1 root=$2 install_prefix rules_dir
  cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
  install_prefix=$(cache_value CMAKE_INSTALL_PREFIX)
  rules_dir=$(cache_value KQ6082_UDEV_RULES_DIR)
  [[ $rules_dir == /* ]] || rules_dir=$install_prefix/$rules_dir
  DESTDIR=$root cmake --install "$build_dir" >/dev/null
  prefix=$root$install_prefix
  libdir=$(find "$prefix" -name 'libkq6082.so.1' -printf '%h\n' | head -n 1)
  udev_rule=$root$rules_dir/60-kq6082.rules
  [ -n "$libdir" ] || {
    echo "no libkq6082.so.1 under $prefix" >&2
    return 1
  }
}
