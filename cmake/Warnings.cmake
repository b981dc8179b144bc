# Project-wide warnings; applied per target so third-party headers stay quiet.
option(VL_WERROR "Turn the project's warnings into errors (scripts/test and CI do)" OFF)

function(vl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough)
  if(VL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
