# Unity builds: a test program's files compiled a batch at a time, so that GoogleTest's
# templates, the sanitizers' instrumentation of them and their debug info are produced once per
# batch rather than once per file. Batches stay small enough to keep both cores of CI busy.
# A file whose file-local names clash with another's can opt out with SKIP_UNITY_BUILD_INCLUSION.
option(VL_UNITY "Compile the test programs in batches (unity builds)" ON)

# vl_unity(target batch_size)
function(vl_unity target batch_size)
  if(VL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
  endif()
endfunction()
