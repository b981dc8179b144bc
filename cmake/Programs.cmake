# The benchmarks and the tools are run by hand, never by CI: the clang build of scripts/tsan
# only checks that they compile (VL_SYNTAX_ONLY_EXTRAS), which costs a fraction of building
# them under ThreadSanitizer and links nothing.
option(VL_SYNTAX_ONLY_EXTRAS "Only check that the benchmarks and tools compile (no code, no programs)" OFF)

# vl_extra_program(name source...): a benchmark or tool, or its compile check.
function(vl_extra_program name)
  if(VL_SYNTAX_ONLY_EXTRAS)
    add_library(${name} OBJECT ${ARGN})
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax-only)
  else()
    add_executable(${name} ${ARGN})
  endif()
endfunction()
