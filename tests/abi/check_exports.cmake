# Compares the library's defined dynamic symbols, each with its ELF symbol
# version, with the API list ("name version" per line). The version nodes
# themselves (absolute symbols such as KQ6082_1) are the extra entries a
# versioned library always carries.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) ([^@ ]+)(@+([A-Za-z0-9_.]+))?$")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(version ${CMAKE_MATCH_4})
    if(kind STREQUAL "A" AND name MATCHES "^KQ6082_[0-9.]+$")
      continue()
    endif()
    list(APPEND found "${name} ${version}")
  endif()
endforeach()
list(SORT found)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
