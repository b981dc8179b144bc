# One switch for ASan + UBSan across every target, including tests and benches.
if(VL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer instead: the small race-checking build of the queue and engine tests.
if(VL_TSAN)
  # GCC warns that the detector cannot see Asio's atomic fences: noise in this build.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
