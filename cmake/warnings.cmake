# Warnings are errors on our own targets only; third-party headers come in as system headers.
function(tovisk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  # GCC 12 at -O3 reports -Wrestrict for `"literal" + std::string` inside libstdc++'s own
  # basic_string (a known false positive, fixed in GCC 13); it would fail release builds only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
