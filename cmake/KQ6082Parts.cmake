# The parts of the build that need more than libusb, each with its option:
#
#   kq6082_part(OPTION DEFAULT "what it builds" [NEEDS dependency...])
#
# A part whose dependencies are missing is left out with a warning that
# names the Debian packages to install (and is looked for again at the next
# configure). When the option was given by the user (-DOPTION=ON on the
# command line or in the cache editor), configuring stops with that message
# instead.
#
# The dependencies: what find_package looks for, and the Debian packages
# that bring it (scripts/install-deps.sh installs all of them; a test checks
# that it names each one).
set(kq6082_dependency_CLI11 "CLI11" "libcli11-dev")
set(kq6082_dependency_nlohmann-json "nlohmann_json 3" "nlohmann-json3-dev")
set(kq6082_dependency_Asio "Asio" "libasio-dev")
set(kq6082_dependency_CppHttplib "CppHttplib" "libcpp-httplib-dev")
set(kq6082_dependency_umockdev "Umockdev" "libumockdev-dev libglib2.0-dev")
set(kq6082_dependency_GoogleTest "GTest" "googletest libgtest-dev libgmock-dev")
set(kq6082_dependency_Doxygen "Doxygen" "doxygen")
set(kq6082_dependency_Benchmark "benchmark" "libbenchmark-dev")

function(kq6082_part option default description)
  cmake_parse_arguments(ARG "" "" "NEEDS" ${ARGN})
  # A value this function chose keeps its help text and OPTION_AUTO: given
  # on the command line (-D resets the help text) or changed in the cache
  # editor, the value is the user's.
  set(auto_help "${description} (${default} unless its packages are missing)")
  set(asked FALSE)
  if(DEFINED CACHE{${option}})
    get_property(help CACHE ${option} PROPERTY HELPSTRING)
    if(NOT help STREQUAL auto_help OR NOT "$CACHE{${option}}" STREQUAL "$CACHE{${option}_AUTO}")
      set(asked TRUE)
    endif()
  endif()
  if(asked)
    set_property(CACHE ${option} PROPERTY TYPE BOOL)
    set_property(CACHE ${option} PROPERTY HELPSTRING "${description}")
    unset(${option}_AUTO CACHE)
  else()
    set(${option} ${default} CACHE BOOL "${auto_help}" FORCE)
  endif()

  set(missing "")
  set(packages "")
  if(${option})
    foreach(dependency IN LISTS ARG_NEEDS)
      list(GET kq6082_dependency_${dependency} 0 find_arguments)
      list(GET kq6082_dependency_${dependency} 1 debian_packages)
      separate_arguments(find_arguments)
      list(GET find_arguments 0 package_name)
      find_package(${find_arguments} QUIET)
      if(NOT ${package_name}_FOUND)
        list(APPEND missing ${dependency})
        string(APPEND packages " ${debian_packages}")
      endif()
    endforeach()
  endif()
  if(missing)
    list(JOIN missing ", " missing)
    string(STRIP "${packages}" packages)
    if(asked)
      message(FATAL_ERROR "${option}=ON: ${description} needs ${missing}, which was not "
                          "found (Debian: ${packages}). Install it (scripts/install-deps.sh) "
                          "or configure with -D${option}=OFF.")
    endif()
    message(WARNING "${description} is left out: ${missing} was not found (Debian: "
                    "${packages}). Install it (scripts/install-deps.sh), or configure with "
                    "-D${option}=OFF to build without it.")
    set(${option} OFF CACHE BOOL "${auto_help}" FORCE)
  endif()
  if(NOT asked)
    set(${option}_AUTO $CACHE{${option}} CACHE INTERNAL "")
  endif()
endfunction()
