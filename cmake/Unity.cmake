# Unity builds: a target's files compiled a batch at a time, so that the templates they share
# (Asio's coroutines, the message records, GoogleTest), their sanitizer instrumentation and
# their debug info are produced once per batch rather than once per file. Batches stay small
# enough to keep both cores of CI busy. A file whose file-local names (an unnamed namespace)
# clash with another file's of its target is compiled alone: SKIP_UNITY_BUILD_INCLUSION where
# the target is defined.
option(VL_UNITY "Compile the libraries and test programs in batches (unity builds)" ON)

# vl_unity(target batch_size)
function(vl_unity target batch_size)
  if(VL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
    # GCC takes a batched file for a header, and a type of it holding a file-local type for
    # one that every includer would define differently.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
